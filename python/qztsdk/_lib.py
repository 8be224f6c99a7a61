"""Loading libqztsdk and declaring the C functions of qzt.h used here."""

import ctypes
import os
import sysconfig

__all__ = ["lib", "library_path", "RESULT_MAX"]

# Room for every result text of a device operation (QZT_RESULT_MAX).
RESULT_MAX = 4101

_HERE = os.path.dirname(os.path.abspath(__file__))


def _candidates():
    """Where the library is looked for, in order."""
    explicit = os.environ.get("QZTSDK_LIBRARY")
    if explicit:
        yield explicit
        return
    # An installed package: the path to the library, relative to this
    # folder, written by the install.
    try:
        from . import _install  # written by the install

        yield os.path.normpath(os.path.join(_HERE, _install.LIBRARY))
    except ImportError:
        pass
    # Next to the package.
    for name in ("libqztsdk.so.1", "libqztsdk.so"):
        yield os.path.join(_HERE, name)
    # The source tree's build folder (python/qztsdk -> ../../build).
    root = os.path.dirname(os.path.dirname(_HERE))
    for build in ("build", "build-release", "build-debug"):
        yield os.path.join(root, build, "libqztsdk.so")
    # The SDK's installed library, for a package installed on its own
    # (pip install ./python): `make install` puts it under /usr/local, the
    # Debian package under /usr, in the multiarch folder on Debian.
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    for prefix in ("/usr/local", "/usr"):
        for libdir in ("lib/" + multiarch if multiarch else "", "lib"):
            if libdir:
                yield os.path.join(prefix, libdir, "libqztsdk.so.1")
    # Wherever the dynamic loader finds it.
    yield "libqztsdk.so.1"


def _load():
    errors = []
    for path in _candidates():
        if os.sep in path and not os.path.exists(path):
            continue
        try:
            return ctypes.CDLL(path), path
        except OSError as e:
            errors.append("%s: %s" % (path, e))
    raise ImportError(
        "qztsdk: libqztsdk not found; set QZTSDK_LIBRARY to its path ("
        + "; ".join(errors or ["no candidate exists"])
        + ")"
    )


lib, library_path = _load()

_c = ctypes
_handle = _c.c_long
_text = _c.c_char_p
_out = _c.c_char_p
_size = _c.c_size_t
_bytes = _c.POINTER(_c.c_ubyte)


def _declare(name, restype, *argtypes):
    function = getattr(lib, name)
    function.restype = restype
    function.argtypes = list(argtypes)


_declare("qzt_strerror", _c.c_char_p, _c.c_int)
_declare("qzt_last_error", _c.c_char_p)
_declare("qzt_last_device_status", _c.c_int)
_declare("qzt_last_needed_size", _size)
_declare("qzt_version", _c.c_char_p)

_declare("qzt_open", _c.c_int, _text, _c.c_int, _c.POINTER(_handle))
_declare("qzt_open_led", _c.c_int, _text, _c.c_int, _c.c_int, _c.POINTER(_handle))
_declare("qzt_close", _c.c_int, _handle)
_declare("qzt_set_wait", _c.c_int, _handle, _c.c_int)

# Operations by signature.
for _name in (
    "qzt_read_time", "qzt_read_record", "qzt_read_aic", "qzt_read_aic_ext",
    "qzt_read_toll_tx", "qzt_read_manager_no", "qzt_read_firmware",
    "qzt_read_device_no", "qzt_read_setup", "qzt_read_id",
    "qzt_led_read_time", "qzt_led_get_pattern",
):
    _declare(_name, _c.c_int, _handle, _out, _size)
for _name in (
    "qzt_set_time", "qzt_write_led_title", "qzt_add_token", "qzt_remove_token",
    "qzt_write_information", "qzt_delete_information", "qzt_write_aic",
    "qzt_write_aic_ext", "qzt_write_toll_tx", "qzt_write_manager_no",
    "qzt_write_device_password", "qzt_led_set_time", "qzt_led_free_lots",
    "qzt_led_set_pattern", "qzt_led_scroll_speed", "qzt_led_show_style",
    "qzt_led_title", "qzt_led_standby", "qzt_led_welcome", "qzt_led_goodbye",
    "qzt_led_text",
):
    _declare(_name, _c.c_int, _handle, _text)
for _name in ("qzt_delete_record", "qzt_led_init", "qzt_led_maintenance"):
    _declare(_name, _c.c_int, _handle)
for _name in ("qzt_set_work_mode", "qzt_init_device", "qzt_barrier", "qzt_write_device_no"):
    _declare(_name, _c.c_int, _handle, _c.c_int)
for _name in ("qzt_equipment_output", "qzt_write_setup"):
    _declare(_name, _c.c_int, _handle, _c.c_int, _c.c_int)
for _name in ("qzt_set_address", "qzt_led_set_address"):
    _declare(_name, _c.c_int, _handle, _text, _c.c_int, _text, _c.c_int)
for _name in ("qzt_read_information", "qzt_read_charge_template", "qzt_raw"):
    _declare(_name, _c.c_int, _handle, _text, _out, _size)
for _name in ("qzt_write_charge_template", "qzt_write_card_charge_model"):
    _declare(_name, _c.c_int, _handle, _text, _text)
_declare("qzt_voice", _c.c_int, _handle, _c.c_int, _text)
_declare("qzt_read_block", _c.c_int, _handle, _c.c_int, _out, _size)
_declare("qzt_write_block", _c.c_int, _handle, _c.c_int, _text)
_declare("qzt_record_count", _c.c_int, _handle, _c.POINTER(_c.c_ulong))
_declare("qzt_fee_by_aic", _c.c_int, _handle, _text, _c.POINTER(_c.c_long))

_declare("qzt_fee_new", _c.c_void_p)
_declare("qzt_fee_free", None, _c.c_void_p)
_declare("qzt_fee_calc", _c.c_int, _c.c_void_p, _c.c_int, _c.c_char_p, _size, _c.c_int,
         _c.c_char_p, _c.c_char_p, _c.c_char_p, _c.POINTER(_c.c_ulong))
_declare("qzt_fee_allowance", _c.c_int, _c.c_void_p, _c.c_int, _c.c_char_p, _size, _c.c_char_p,
         _c.c_int, _c.c_int, _c.c_char_p, _c.c_char_p, _c.c_char_p, _c.c_char_p)

for _name in ("qzt_des_encrypt", "qzt_des_decrypt", "qzt_3des_encrypt", "qzt_3des_decrypt"):
    _declare(_name, _c.c_int, _c.c_char_p, _size, _c.c_char_p, _size, _c.c_char_p, _size)
_declare("qzt_mac", _c.c_int, _c.c_char_p, _size, _c.c_char_p, _c.c_char_p, _size, _c.c_int,
         _c.c_char_p)
_declare("qzt_tac", _c.c_int, _c.c_char_p, _c.c_char_p, _c.c_char_p, _c.c_char_p, _size)
