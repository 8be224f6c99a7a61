"""A PEP 517 build backend for the pure-Python package qztsdk, standard
library only, so that `pip install ./python` needs no package index.

It builds a wheel of the folder qztsdk/ (its .py files) with the metadata of
pyproject.toml, an sdist of the same, and an editable install (a .pth file
naming this folder).
"""

import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile

_HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_PACKAGE = "qztsdk"
_TAG = "py3-none-any"


def _project():
    """name, version, description, requires-python and licence of pyproject.toml."""
    with open(os.path.join(_HERE, "pyproject.toml"), "rb") as f:
        text = f.read().decode("utf-8")
    try:
        import tomllib

        project = tomllib.loads(text)["project"]
    except ImportError:  # Python before 3.11: the simple lines of [project]
        section = text.split("[project]", 1)[1].split("\n[", 1)[0]
        project = dict(re.findall(r'^(\w[\w-]*) = "([^"]*)"', section, re.M))
        licence = re.search(r'^license = \{ text = "([^"]*)" \}', section, re.M)
        project["license"] = {"text": licence.group(1) if licence else ""}
    return project


def _metadata():
    p = _project()
    lines = [
        "Metadata-Version: 2.1",
        "Name: " + p["name"],
        "Version: " + p["version"],
        "Summary: " + p.get("description", ""),
        "Requires-Python: " + p.get("requires-python", ">=3"),
        "License: " + p.get("license", {}).get("text", ""),
    ]
    return p["name"], p["version"], "\n".join(lines) + "\n"


def _sources():
    """The package's files, as (path in the archive, path on disk)."""
    folder = os.path.join(_HERE, _PACKAGE)
    for name in sorted(os.listdir(folder)):
        if name.endswith(".py") and name != "_install.py":
            yield _PACKAGE + "/" + name, os.path.join(folder, name)


def _dist_info(name, version, metadata):
    info = "%s-%s.dist-info" % (name, version)
    wheel = "Wheel-Version: 1.0\nGenerator: qzt_build\nRoot-Is-Purelib: true\nTag: %s\n" % _TAG
    return info, {info + "/METADATA": metadata.encode(), info + "/WHEEL": wheel.encode()}


def _write_wheel(directory, files):
    name, version, metadata = _metadata()
    info, extra = _dist_info(name, version, metadata)
    wheel_name = "%s-%s-%s.whl" % (name, version, _TAG)
    records = []
    with zipfile.ZipFile(os.path.join(directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as z:
        contents = dict(files)
        contents.update(extra)
        for arcname, data in contents.items():
            z.writestr(arcname, data)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
            records.append("%s,sha256=%s,%d" % (arcname, digest.decode(), len(data)))
        records.append(info + "/RECORD,,")
        z.writestr(info + "/RECORD", "\n".join(records) + "\n")
    return wheel_name


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    name, version, metadata = _metadata()
    info, extra = _dist_info(name, version, metadata)
    os.makedirs(os.path.join(metadata_directory, info), exist_ok=True)
    for arcname, data in extra.items():
        with open(os.path.join(metadata_directory, arcname), "wb") as f:
            f.write(data)
    return info


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    files = []
    for arcname, path in _sources():
        with open(path, "rb") as f:
            files.append((arcname, f.read()))
    return _write_wheel(wheel_directory, files)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory, [(_PACKAGE + ".pth", (_HERE + "\n").encode())])


def build_sdist(sdist_directory, config_settings=None):
    name, version, metadata = _metadata()
    base = "%s-%s" % (name, version)
    archive = base + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, archive), "w:gz") as t:
        members = [("pyproject.toml", os.path.join(_HERE, "pyproject.toml")),
                   ("build_backend/qzt_build.py", os.path.abspath(__file__))]
        members += list(_sources())
        for arcname, path in members:
            t.add(path, arcname=base + "/" + arcname)
        data = metadata.encode()
        info = tarfile.TarInfo(base + "/PKG-INFO")
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
    return archive
