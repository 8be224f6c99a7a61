"""Parking controllers and LED boards on the C interface."""

import ctypes
import datetime

from ._lib import RESULT_MAX, lib
from .errors import BadAnswer, BadArgument, check

__all__ = ["Device", "LedBoard", "BARRIER_ACTIONS"]

# The barrier actions of the equipment output (work modes 0-4).
BARRIER_ACTIONS = {"open": 0, "close": 1, "stop": 2, "hold": 3, "release": 4}

RECORD_PREFIX = "05##"


def _hex(data):
    """A payload as hex text: bytes as they are, an int as one byte."""
    if isinstance(data, int):
        if not 0 <= data <= 255:
            raise BadArgument("a one-byte payload must be 0-255, not %d" % data)
        data = bytes([data])
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise BadArgument("a payload must be bytes or an int, not %s" % type(data).__name__)
    return bytes(data).hex().upper().encode("ascii")


def _bcd(value):
    return ((value // 10) << 4) | (value % 10)


def _from_bcd(byte):
    high, low = byte >> 4, byte & 0x0F
    if high > 9 or low > 9:
        raise BadAnswer("not a BCD byte: %02X" % byte)
    return high * 10 + low


def _clock_bytes(when):
    """YY MM DD hh mm ss WW (the weekday 1 Monday to 7 Sunday)."""
    if not isinstance(when, datetime.datetime):
        raise BadArgument("a clock must be a datetime")
    if not 2000 <= when.year <= 2099:
        raise BadArgument("the clock holds the years 2000-2099 only")
    fields = (when.year - 2000, when.month, when.day, when.hour, when.minute, when.second)
    return bytes(_bcd(v) for v in fields) + bytes([when.isoweekday()])


def _clock_from(data):
    if len(data) < 6:
        raise BadAnswer("a clock of %d bytes" % len(data))
    y, mo, d, h, mi, s = (_from_bcd(b) for b in data[:6])
    try:
        return datetime.datetime(2000 + y, mo, d, h, mi, s)
    except ValueError as e:
        raise BadAnswer("not a clock: %s (%s)" % (data.hex().upper(), e))


def _lots(lots):
    """Free spaces as four BCD digits."""
    if isinstance(lots, (bytes, bytearray)):
        return bytes(lots)
    if not 0 <= lots <= 9999:
        raise BadArgument("free spaces must be 0-9999")
    return bytes([_bcd(lots // 100), _bcd(lots % 100)])


def _address(ip):
    return ip.encode("ascii") if isinstance(ip, str) else ip


class _Handle:
    """An open handle of the C interface; closed by close() or by leaving
    the `with` block."""

    def __init__(self, handle, name):
        self._handle = handle
        self._name = name

    @property
    def handle(self):
        """The device handle, also valid for the plain QZT_Park_ calls."""
        return self._handle

    def close(self):
        if self._handle:
            handle, self._handle = self._handle, 0
            check(lib.qzt_close(handle), "close %s" % self._name)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        return "<%s %s handle=%d>" % (type(self).__name__, self._name, self._handle)

    # The wait modes of the C interface (QZT_WAIT_POLLING, QZT_WAIT_EVENT).
    _WAIT_MODES = {"polling": 0, "event": 1}

    def set_wait(self, mode):
        """How the device's answers are awaited from now on: "polling" (20 ms
        steps, the default) or "event" (an answer returns as soon as it is a
        whole frame).  Timeouts and results are the same in both."""
        if mode not in self._WAIT_MODES:
            raise BadArgument("the wait mode must be \"polling\" or \"event\", not %r" % (mode,))
        self._call("set wait", lib.qzt_set_wait, self._WAIT_MODES[mode])

    # The calls of every operation.

    def _call(self, what, function, *args):
        check(function(self._handle, *args), "%s on %s" % (what, self._name))

    def _read(self, what, function, *args):
        out = ctypes.create_string_buffer(RESULT_MAX)
        check(function(self._handle, *args, out, RESULT_MAX), "%s on %s" % (what, self._name))
        return out.value.decode("ascii")

    def _read_bytes(self, what, function, *args):
        text = self._read(what, function, *args)
        return b"" if text == "0" else bytes.fromhex(text)


class Device(_Handle):
    """A parking controller.

    >>> with qztsdk.Device("192.168.1.100", 5000) as lane:
    ...     print(lane.read_time())

    Payloads are bytes (an int stands for one byte) and pass to the controller
    unchanged; the controller defines their layout.  Every method raises a
    qztsdk.Error on failure.  A Device may be used from several threads.
    """

    def __init__(self, ip, port):
        handle = ctypes.c_long(0)
        name = "%s:%s" % (ip, port)
        check(lib.qzt_open(_address(ip), int(port), ctypes.byref(handle)), "open %s" % name)
        super().__init__(handle.value, name)

    # Clock, mode, initialisation.

    def read_time(self):
        """The controller clock as a datetime."""
        return _clock_from(self._read_bytes("read the clock", lib.qzt_read_time))

    def set_time(self, when):
        """Sets the controller clock (a datetime; the weekday is sent too)."""
        self._call("set the clock", lib.qzt_set_time, _hex(_clock_bytes(when)))

    def set_work_mode(self, online=True):
        self._call("set the work mode", lib.qzt_set_work_mode, 0 if online else 1)

    def init(self, op_type=1):
        """Initialisation: 1 restart, 2, 3 and 4 as the controller defines."""
        self._call("initialise", lib.qzt_init_device, int(op_type))

    # Records.

    def read_record(self):
        """The oldest pass record as bytes, or None when none is stored."""
        text = self._read("read a record", lib.qzt_read_record)
        if text == "":
            return None
        if text.startswith(RECORD_PREFIX):
            text = text[len(RECORD_PREFIX):]
        return bytes.fromhex(text)

    def delete_record(self):
        """Deletes the oldest record; OutcomeUnknown when the confirmation
        was lost."""
        self._call("delete a record", lib.qzt_delete_record)

    def record_count(self):
        count = ctypes.c_ulong(0)
        self._call("count the records", lib.qzt_record_count, ctypes.byref(count))
        return count.value

    # Equipment output and voice.

    def equipment_output(self, work_model, sound=0):
        self._call("equipment output", lib.qzt_equipment_output, int(work_model), int(sound))

    def barrier(self, action="open"):
        """Moves the barrier: "open", "close", "stop", "hold" or "release"."""
        if isinstance(action, str):
            if action not in BARRIER_ACTIONS:
                raise BadArgument("unknown barrier action %r" % action)
            action = BARRIER_ACTIONS[action]
        self._call("move the barrier", lib.qzt_barrier, int(action))

    def voice(self, command, data=b""):
        self._call("voice output", lib.qzt_voice, int(command), _hex(data))

    def write_led_title(self, title):
        self._call("write the LED title", lib.qzt_write_led_title, _hex(title))

    # Tokens and information.

    def add_token(self, token):
        self._call("add a token", lib.qzt_add_token, _hex(token))

    def remove_token(self, token):
        self._call("remove a token", lib.qzt_remove_token, _hex(token))

    def write_information(self, data):
        self._call("write information", lib.qzt_write_information, _hex(data))

    def delete_information(self, data):
        self._call("delete information", lib.qzt_delete_information, _hex(data))

    def read_information(self, data=b""):
        return self._read_bytes("read information", lib.qzt_read_information, _hex(data))

    # Charging.

    def write_charge_template(self, model, template):
        self._call("write a charge template", lib.qzt_write_charge_template, _hex(model),
                   _hex(template))

    def read_charge_template(self, model):
        return self._read_bytes("read a charge template", lib.qzt_read_charge_template,
                                _hex(model))

    def write_card_charge_model(self, card_model, charge_model):
        self._call("write a card charging model", lib.qzt_write_card_charge_model,
                   _hex(card_model), _hex(charge_model))

    def fee_by_aic(self, toll_data):
        """The fee the controller computes from toll data, in its unit."""
        fee = ctypes.c_long(0)
        self._call("fee query", lib.qzt_fee_by_aic, _hex(toll_data), ctypes.byref(fee))
        return fee.value

    # Data blocks.

    def read_aic(self):
        return self._read_bytes("read the AIC data", lib.qzt_read_aic)

    def write_aic(self, data):
        self._call("write the AIC data", lib.qzt_write_aic, _hex(data))

    def read_aic_ext(self):
        return self._read_bytes("read the extended AIC data", lib.qzt_read_aic_ext)

    def write_aic_ext(self, data):
        self._call("write the extended AIC data", lib.qzt_write_aic_ext, _hex(data))

    def read_toll_tx(self):
        return self._read_bytes("read the toll transaction", lib.qzt_read_toll_tx)

    def write_toll_tx(self, data):
        self._call("write the toll transaction", lib.qzt_write_toll_tx, _hex(data))

    def read_block(self, block):
        return self._read_bytes("read a card block", lib.qzt_read_block, int(block))

    def write_block(self, block, data):
        self._call("write a card block", lib.qzt_write_block, int(block), _hex(data))

    # Identity and numbers.

    def read_id(self):
        return self._read_bytes("read the identity number", lib.qzt_read_id)

    def read_manager_no(self):
        return self._read_bytes("read the manager number", lib.qzt_read_manager_no)

    def write_manager_no(self, number):
        self._call("write the manager number", lib.qzt_write_manager_no, _hex(number))

    def read_firmware(self):
        return self._read_bytes("read the firmware information", lib.qzt_read_firmware)

    def read_device_no(self):
        return self._read_bytes("read the device number", lib.qzt_read_device_no)

    def write_device_no(self, number):
        self._call("write the device number", lib.qzt_write_device_no, int(number))

    def write_device_password(self, password):
        """The device password, at most 12 characters (scrambled on the way)."""
        self._call("write the password", lib.qzt_write_device_password,
                   password.encode("ascii"))

    def set_address(self, device_ip, device_port, host_ip, host_port):
        self._call("set the addresses", lib.qzt_set_address, _address(device_ip),
                   int(device_port), _address(host_ip), int(host_port))

    # System setup and raw commands.

    def read_setup(self):
        """The 28-character setup text."""
        return self._read("read the setup", lib.qzt_read_setup)

    def write_setup(self, item, value):
        self._call("write setup item %d" % item, lib.qzt_write_setup, int(item), int(value))

    def raw(self, command, payload=b"", machine=0):
        """Any command code with any payload; the answer's bytes (b"" for a
        bare confirmation)."""
        text = _hex(machine) + _hex(command) + _hex(payload)
        return self._read_bytes("raw command %02X" % command, lib.qzt_raw, text)


class LedBoard(_Handle):
    """An LED display board at station `station`.

    Texts are bytes (the board's own characters); free spaces are ints,
    sent as four BCD digits.
    """

    def __init__(self, ip, port, station=1):
        handle = ctypes.c_long(0)
        name = "LED board %s:%s station %d" % (ip, port, station)
        check(lib.qzt_open_led(_address(ip), int(port), int(station), ctypes.byref(handle)),
              "open %s" % name)
        super().__init__(handle.value, name)

    def read_time(self):
        return _clock_from(self._read_bytes("read the clock", lib.qzt_led_read_time))

    def set_time(self, when):
        self._call("set the clock", lib.qzt_led_set_time, _hex(_clock_bytes(when)))

    def init(self):
        self._call("reset", lib.qzt_led_init)

    def free_lots(self, lots):
        self._call("show the free spaces", lib.qzt_led_free_lots, _hex(_lots(lots)))

    def set_pattern(self, mask):
        self._call("set the show pattern", lib.qzt_led_set_pattern, _hex(mask))

    def get_pattern(self):
        return self._read_bytes("read the show pattern", lib.qzt_led_get_pattern)

    def scroll_speed(self, speed):
        self._call("set the scroll speed", lib.qzt_led_scroll_speed, _hex(speed))

    def show_style(self, style):
        self._call("set the show style", lib.qzt_led_show_style, _hex(style))

    def title(self, text):
        self._call("set the title", lib.qzt_led_title, _hex(text))

    def standby(self, text):
        self._call("set the standby message", lib.qzt_led_standby, _hex(text))

    def welcome(self, lots):
        self._call("welcome", lib.qzt_led_welcome, _hex(_lots(lots)))

    def goodbye(self, lots):
        self._call("goodbye", lib.qzt_led_goodbye, _hex(_lots(lots)))

    def maintenance(self):
        self._call("maintenance", lib.qzt_led_maintenance)

    def text(self, message):
        """Shows a message now."""
        self._call("show a message", lib.qzt_led_text, _hex(message))

    def set_address(self, device_ip, device_port, host_ip, host_port):
        self._call("set the addresses", lib.qzt_led_set_address, _address(device_ip),
                   int(device_port), _address(host_ip), int(host_port))
