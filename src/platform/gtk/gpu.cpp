// Which GL the machine has, for the web views' compositing choice.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "platform/gtk/gtk_shell.h"

namespace tavrin::gtk {
namespace {

// Without a DRM render node no process of ours can reach a GPU: Mesa would draw on the
// processor. Reading a folder costs microseconds, so the common case of a machine without a
// GPU (virtual machines, Xvfb) never loads a GL driver to find out.
bool has_render_node() {
  DIR* dir = opendir("/dev/dri");
  if (!dir) return false;
  bool found = false;
  while (const dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, "renderD", 7) == 0) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

// GL_RENDERER of a surfaceless GLES context: the render node's driver, as the engine's web
// process would get it, with no window or display connection involved. Loading the driver is
// the cost (milliseconds), which is why this runs on a thread of its own.
std::string surfaceless_renderer() {
  auto get_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (!get_display) return {};
  EGLDisplay display = get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) return {};
  // The display is left initialised: the engine may use the same one, and ending it here could
  // pull it from under the engine.
  std::string renderer;
  if (eglBindAPI(EGL_OPENGL_ES_API)) {
    const EGLint attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    if (context != EGL_NO_CONTEXT) {
      if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
        using GetString = const unsigned char* (*)(unsigned);
        constexpr unsigned kGlRenderer = 0x1F01;
        if (auto get_string = reinterpret_cast<GetString>(eglGetProcAddress("glGetString"))) {
          if (const unsigned char* text = get_string(kGlRenderer)) renderer = reinterpret_cast<const char*>(text);
        }
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      }
      eglDestroyContext(display, context);
    }
  }
  eglReleaseThread();
  return renderer;
}

WebKitHardwareAccelerationPolicy to_webkit(platform::Compositing choice, WebKitHardwareAccelerationPolicy engine) {
  switch (choice) {
    case platform::Compositing::Always:
      return WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
    case platform::Compositing::Never:
      return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
    case platform::Compositing::EngineDefault:
      break;
  }
  return engine;
}

}  // namespace

GpuProbe::GpuProbe() {
  const char* variable = std::getenv(std::string(platform::kGpuVariable).c_str());
  auto setting = platform::read_gpu_setting(variable ? std::optional<std::string_view>(variable) : std::nullopt);
  if (!setting) std::cerr << setting.error() << std::endl;
  setting_ = setting ? *setting : platform::GpuSetting::Auto;
  if (setting_ == platform::GpuSetting::Auto && has_render_node())
    renderer_ = std::async(std::launch::async, [] { return std::optional<std::string>(surfaceless_renderer()); });
}

GpuProbe::~GpuProbe() {
  if (renderer_.valid()) renderer_.wait();
}

void GpuProbe::apply(WebKitSettings* settings) {
  if (!choice_) {
    std::optional<std::string> renderer;
    if (renderer_.valid()) renderer = renderer_.get();
    const std::optional<std::string_view> seen = renderer ? std::optional<std::string_view>(*renderer) : std::nullopt;
    choice_ = platform::choose_compositing(setting_, seen);
  }
  if (*choice_ == platform::Compositing::EngineDefault) return;
  webkit_settings_set_hardware_acceleration_policy(
      settings, to_webkit(*choice_, webkit_settings_get_hardware_acceleration_policy(settings)));
}

}  // namespace tavrin::gtk
