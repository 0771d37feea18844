#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/service.h"

namespace tavrin {

// The platform services, in the order the shell sets them up: the single-instance check must
// come first so that a second launch ends before anything else starts.
std::vector<std::unique_ptr<platform::Service>> make_services(const std::vector<std::string>& args);

// The services' scripts for every page: the web notification shim and the external-link
// click handler of the URL opener.
std::vector<std::string> service_page_scripts();

}  // namespace tavrin
