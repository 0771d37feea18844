"""The release bundle and its signed update manifest, made by the packaging scripts from this build."""
import base64
import json
import os
import shutil
import subprocess
import tarfile
import tempfile

from harness import BINARY, fail, run_tests

PACKAGING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging")


def bundle_archive_signed_for_its_version_with_a_manifest_for_linux():
    work = tempfile.mkdtemp(prefix="tavrin-packaging-")
    try:
        build = os.path.dirname(BINARY)
        made = subprocess.run(["bash", os.path.join(PACKAGING, "make-bundle.sh"), build, work, "1.2.4"],
                              capture_output=True, text=True)
        if made.returncode != 0:
            fail("make-bundle.sh: " + made.stderr)
        archive = made.stdout.strip().splitlines()[-1]
        if os.path.basename(archive) != "tavrin-desktop-1.2.4-linux-x86_64.tar.gz":
            fail("archive name: " + archive)
        with tarfile.open(archive, "r:gz") as tar:
            members = {m.name: m for m in tar.getmembers()}
        if {name.split("/")[0] for name in members} != {"tavrin"}:
            fail("not one top-level folder: " + str(sorted(members)))
        for name in ("tavrin/.tavrin-bundle", "tavrin/bin/tavrin-desktop", "tavrin/bin/tavrin-bundle-swap",
                     "tavrin/share/applications/tavrin-desktop.desktop"):
            if name not in members or not members[name].isfile():
                fail("missing from the bundle: " + name)
        for name in ("tavrin/bin/tavrin-desktop", "tavrin/bin/tavrin-bundle-swap"):
            if members[name].mode & 0o111 != 0o111:
                fail("not executable: " + name)

        key = os.path.join(work, "key")
        subprocess.run(["minisign", "-G", "-W", "-p", key + ".pub", "-s", key], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        url = "https://updates.example/tavrin-desktop-1.2.4-linux-x86_64.tar.gz"
        signed = subprocess.run(["bash", os.path.join(PACKAGING, "sign-bundle.sh"), archive, "1.2.4", url, key,
                                 "Corrections « été »"], capture_output=True, text=True)
        if signed.returncode != 0:
            fail("sign-bundle.sh: " + signed.stderr)
        manifest = json.loads(signed.stdout)
        if manifest["version"] != "1.2.4" or manifest["notes"] != "Corrections « été »" or "pub_date" not in manifest:
            fail("manifest: " + signed.stdout)
        if sorted(manifest["platforms"]) != ["linux-x86_64", "linux-x86_64-app"]:
            fail("platforms: " + str(sorted(manifest["platforms"])))
        entry = manifest["platforms"]["linux-x86_64-app"]
        if entry["url"] != url:
            fail("url: " + entry["url"])
        signature = os.path.join(work, "from-manifest.minisig")
        with open(signature, "wb") as f:
            f.write(base64.b64decode(entry["signature"], validate=True))
        verified = subprocess.run(["minisign", "-V", "-p", key + ".pub", "-m", archive, "-x", signature],
                                  capture_output=True, text=True)
        if verified.returncode != 0 or "version:1.2.4" not in verified.stdout:
            fail("signature does not verify with its version: " + verified.stdout + verified.stderr)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def update_libraries_are_not_loaded_at_start():
    # libcurl and libarchive, with what they bring, cost every start tens of milliseconds of
    # loading before the first window; the updater opens them when it first needs them.
    for program in (BINARY, os.path.join(os.path.dirname(BINARY), "tavrin-bundle-swap")):
        dynamic = subprocess.run(["readelf", "-d", program], capture_output=True, text=True, check=True).stdout
        needed = [line.split("[")[1].rstrip("]") for line in dynamic.splitlines() if "(NEEDED)" in line]
        if not needed:
            fail("no needed libraries read from " + program)
        linked = [name for name in needed if name.startswith(("libcurl", "libarchive"))]
        if linked:
            fail(f"{os.path.basename(program)} links {linked} at start")


if __name__ == "__main__":
    run_tests(bundle_archive_signed_for_its_version_with_a_manifest_for_linux, update_libraries_are_not_loaded_at_start)
