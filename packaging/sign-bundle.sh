#!/usr/bin/env bash
# Signs an update package with minisign and writes the update manifest on standard output.
#
#   packaging/sign-bundle.sh ARCHIVE VERSION URL SECRET_KEY [NOTES]
#
# ARCHIVE is the package made by make-bundle.sh, URL where the update host serves it,
# SECRET_KEY the minisign secret key whose public half the program carries (minisign asks for
# its password when it has one). The signature's trusted comment carries "version:VERSION", which
# the program checks against the manifest's version. The signature file is written beside the
# archive (ARCHIVE.minisig); the manifest offers the package for "linux-x86_64-app" and
# "linux-x86_64".
set -euo pipefail
if [ $# -lt 4 ]; then
  echo "usage: $0 ARCHIVE VERSION URL SECRET_KEY [NOTES]" >&2
  exit 2
fi
archive=$1 version=$2 url=$3 key=$4 notes=${5:-}
minisign -S -s "$key" -m "$archive" -x "$archive.minisig" -t "version:$version" >&2
signature=$(base64 -w0 < "$archive.minisig")
pub_date=$(date -u +%Y-%m-%dT%H:%M:%SZ)
VERSION=$version URL=$url NOTES=$notes SIGNATURE=$signature PUB_DATE=$pub_date python3 - <<'PY'
import json, os
entry = {"url": os.environ["URL"], "signature": os.environ["SIGNATURE"]}
manifest = {"version": os.environ["VERSION"], "pub_date": os.environ["PUB_DATE"],
            "platforms": {"linux-x86_64-app": entry, "linux-x86_64": entry}}
if os.environ["NOTES"]:
    manifest["notes"] = os.environ["NOTES"]
print(json.dumps(manifest, indent=2, ensure_ascii=False))
PY
