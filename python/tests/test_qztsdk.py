"""The Python package against qztsim: every method once, each exception from
a real situation, the fee against the exported C routine."""

import ctypes
import datetime
import os
import socket
import subprocess
import sys

import pytest

import qztsdk

IP = "127.0.0.1"


def test_version_and_library():
    assert qztsdk.__version__.count(".") == 2
    root = os.path.dirname(os.path.dirname(os.path.abspath(qztsdk.__file__)))
    env = dict(os.environ, PYTHONPATH=root)
    out = subprocess.run([sys.executable, "-m", "qztsdk", "--version"], capture_output=True,
                         text=True, check=True, env=env).stdout
    assert out.startswith("qztsdk " + qztsdk.__version__)


def test_every_controller_method(sim):
    with qztsdk.Device(IP, sim.controller) as lane:
        assert lane.handle != 0
        when = datetime.datetime(2024, 5, 6, 10, 0, 0)
        lane.set_time(when)
        assert abs((lane.read_time() - when).total_seconds()) < 5
        lane.set_work_mode(True)
        lane.equipment_output(26, 2)
        lane.barrier("open")
        lane.voice(0x81, b"\x01")
        lane.write_led_title(b"LANE 1")

        lane.add_token(b"\x00\x00\x00\x42")
        lane.remove_token(b"\x00\x00\x00\x42")
        lane.write_information(b"\x00\x00\x00\x43" + b"\x02\x25\x12\x31")
        assert lane.read_information(b"\x00\x00\x00\x43").startswith(b"\x00\x00\x00\x43")
        lane.delete_information(b"\x00\x00\x00\x43")

        block = bytes(32)
        lane.write_charge_template(2, block)
        assert lane.read_charge_template(2)[:1] == b"\x02"
        lane.write_card_charge_model(1, 2)
        fee = lane.fee_by_aic(bytes([0x24, 5, 6, 0x10, 0, 0, 0x24, 5, 6, 0x12, 0x30, 0]))
        assert fee == 600

        lane.write_aic(b"\x01" * 16)
        assert lane.read_aic() == b"\x01" * 16
        lane.write_aic_ext(b"\x02" * 32)
        assert lane.read_aic_ext() == b"\x02" * 32
        lane.write_toll_tx(b"\x03\x04")
        assert lane.read_toll_tx() == b"\x03\x04"
        lane.write_block(3, bytes(range(16)))
        assert len(lane.read_block(3)) == 16

        assert lane.read_id() == bytes.fromhex("512024000001")
        lane.write_manager_no(b"\x00\x00\x00\x07")
        assert lane.read_manager_no() == b"\x00\x00\x00\x07"
        assert lane.read_firmware() == b"QZTSIM 1.0"
        lane.write_device_no(4)
        assert lane.read_device_no() == b"\x04"
        lane.write_device_password("123456")
        lane.set_address("192.168.1.100", 5000, "192.168.1.2", 6000)

        setup = lane.read_setup()
        assert len(setup) == 28
        lane.write_setup(13, 9)
        assert lane.read_setup()[14:16] == "09"
        assert lane.raw(0x21) == b"\x04"

        # Drain the records: read, delete, until none is left.
        count = lane.record_count()
        assert count == 3
        records = []
        while lane.record_count() > 0:
            records.append(lane.read_record())
            lane.delete_record()
        assert len(records) == 3 and all(len(r) == 16 for r in records)
        assert lane.read_record() is None
        lane.init(1)


def test_wait_modes(sim):
    with qztsdk.Device(IP, sim.controller) as lane:
        lane.set_wait("event")
        first = lane.record_count()
        lane.set_wait("polling")
        assert lane.record_count() == first
        with pytest.raises(qztsdk.BadArgument):
            lane.set_wait("fast")


def test_every_led_method(sim):
    with qztsdk.LedBoard(IP, sim.led, station=1) as board:
        when = datetime.datetime(2024, 5, 6, 10, 0, 0)
        board.set_time(when)
        assert abs((board.read_time() - when).total_seconds()) < 5
        board.free_lots(42)
        board.set_pattern(0x0F)
        assert board.get_pattern() == b"\x0F"
        board.scroll_speed(3)
        board.show_style(1)
        board.title(b"CAR PARK")
        board.standby(b"WELCOME")
        board.welcome(41)
        board.goodbye(42)
        board.maintenance()
        board.text(b"FULL")
        board.set_address("192.168.1.101", 6000, "192.168.1.2", 6001)
        board.init()


def test_exceptions_from_real_situations(sim, make_sim):
    # Refused, with the device's status byte: the queue is empty.
    with qztsdk.Device(IP, sim.controller) as lane:
        lane.init(2)  # clears the records
        with pytest.raises(qztsdk.Refused) as refused:
            lane.delete_record()
        assert refused.value.status == 0xE2
        # Refused before sending.
        with pytest.raises(qztsdk.BadArgument):
            lane.write_setup(24, 0)
        with pytest.raises(qztsdk.BadArgument):
            lane.barrier("wide open")
        handle = lane.handle
    # Not open any more.
    with pytest.raises(qztsdk.NotOpen):
        lane.read_id()
    assert qztsdk.lib.qzt_close(handle) == qztsdk.NotOpen.code

    # A deletion whose confirmation is lost.
    lossy = make_sim("--drop", "1", "--fault-command", "22")
    with qztsdk.Device(IP, lossy.controller) as lane:
        with pytest.raises(qztsdk.OutcomeUnknown):
            lane.delete_record()

    # Nobody answers.
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind((IP, 0))
    try:
        with pytest.raises(qztsdk.NoAnswer):
            qztsdk.Device(IP, silent.getsockname()[1])
    finally:
        silent.close()

    # Ten devices per address.
    lanes = [qztsdk.Device(IP, sim.controller) for _ in range(10)]
    try:
        with pytest.raises(qztsdk.TooManyOpen):
            qztsdk.Device(IP, sim.controller)
    finally:
        for lane in lanes:
            lane.close()
    assert issubclass(qztsdk.NoAnswer, qztsdk.Error)


# The mode 1 tariff of the fee front end's worked examples (15 free minutes,
# k started hours cost 2k, 30 a day, cap 100), entry 24-05-06 10:00:00.
HOURLY = bytes([0x15] + [2 * k for k in range(1, 25)] + [30, 0, 100, 0, 0, 0, 0])
ENTRY = datetime.datetime(2024, 5, 6, 10, 0, 0)

WORKED = [
    # exit, allowance, flag, sta, pay, waived
    (datetime.datetime(2024, 5, 6, 12, 30), "all", 0, 1, 0, 600),
    (datetime.datetime(2024, 5, 6, 12, 30), (0, 1, 0), 0, 1, 400, 200),
    (datetime.datetime(2024, 5, 6, 12, 30), (0, 1, 0), 2, 1, 400, 200),
    (datetime.datetime(2024, 5, 6, 12, 30), (0, 1, 0), 1, 1, 400, 200),
    (datetime.datetime(2024, 5, 6, 12, 30), (0, 0, 10), 1, 1, 600, 0),
    (datetime.datetime(2024, 5, 6, 12, 30), (0, 0, 10), 1, 0, 400, 200),
    (datetime.datetime(2024, 5, 6, 10, 12), (0, 0, 5), 0, 1, 200, 0),
    (datetime.datetime(2024, 5, 6, 10, 12), (0, 0, 5), 4, 1, 0, 0),
    (datetime.datetime(2024, 5, 6, 12, 30), (0, 3, 0), 0, 1, 0, 600),
    (datetime.datetime(2024, 5, 8, 12, 30), (1, 0, 0), 1, 1, 3600, 3000),
    (datetime.datetime(2024, 5, 8, 12, 30), (1, 0, 0), 0, 1, 3600, 3000),
]


def _exported_calmoney(params, entry, exit, withdraw):
    """CalMoney() itself, through its exported (C++) symbol."""
    calmoney = getattr(qztsdk.lib, "_Z8CalMoneyhPhhS_S_S_")
    calmoney.restype = ctypes.c_ulong
    amount = ctypes.create_string_buffer(3)
    block = ctypes.create_string_buffer(bytes(params), len(params))
    calmoney(ctypes.c_ubyte(1), block, ctypes.c_ubyte(withdraw),
             ctypes.create_string_buffer(qztsdk.calculator.entry_bytes(entry), 6),
             ctypes.create_string_buffer(qztsdk.calculator.exit_bytes(exit), 7), amount)
    return int(amount.raw.hex())


@pytest.mark.parametrize("exit,allowance,flag,sta,pay,waived", WORKED)
def test_fee_worked_examples(exit, allowance, flag, sta, pay, waived):
    got = qztsdk.fee(1, HOURLY, ENTRY, exit, withdraw_free=(sta == 0), allowance=allowance,
                     flag=flag)
    assert got == qztsdk.Fee(pay, False, waived)


@pytest.mark.parametrize("minutes", [5, 15, 16, 61, 150, 1440, 3 * 1440 + 7])
@pytest.mark.parametrize("withdraw", [False, True])
def test_fee_equals_the_exported_calmoney(minutes, withdraw):
    exit = ENTRY + datetime.timedelta(minutes=minutes)
    got = qztsdk.fee(1, HOURLY, ENTRY, exit, withdraw_free=withdraw)
    assert got.amount == _exported_calmoney(HOURLY, ENTRY, exit, 1 if withdraw else 0)


def test_fee_overflow_and_refusal():
    dear = bytearray(HOURLY)
    dear[25], dear[26], dear[27] = 255, 0xFF, 0xFF
    got = qztsdk.fee(1, bytes(dear), ENTRY, datetime.datetime(2024, 6, 25, 10, 0))
    assert got.overflow and got.amount == 999999
    with pytest.raises(qztsdk.BadArgument):
        qztsdk.fee(1, HOURLY[:31], ENTRY, ENTRY + datetime.timedelta(hours=1))
    with pytest.raises(qztsdk.BadArgument):
        qztsdk.fee(1, HOURLY, b"\x24\x13\x06\x10\x00\x00", ENTRY)


def test_crypto():
    key = bytes(range(16))
    block = b"\x01\x23\x45\x67\x89\xAB\xCD\xEF"
    # The FIPS 46 worked example.
    assert qztsdk.crypto.des_encrypt(bytes.fromhex("133457799BBCDFF1"), block) == \
        bytes.fromhex("85E813540F0AB405")
    assert qztsdk.crypto.des_decrypt(key[:8], qztsdk.crypto.des_encrypt(key[:8], block)) == block
    assert qztsdk.crypto.tdes_decrypt(key, qztsdk.crypto.tdes_encrypt(key, block)) == block
    assert qztsdk.crypto.tdes_encrypt(key[:8] * 2, block) == qztsdk.crypto.des_encrypt(key[:8],
                                                                                      block)
    assert qztsdk.crypto.mac(key, block) == qztsdk.crypto.mac(key, block, pad80=True)
    assert qztsdk.crypto.mac(key, block[:5]) != qztsdk.crypto.mac(key, block[:5], pad80=True)
    tac = qztsdk.crypto.tac("00112233445566778899AABBCCDDEEFF", "A" * 112, "12345678")
    assert len(tac) == 8 and int(tac, 16) >= 0
    with pytest.raises(qztsdk.BadArgument):
        qztsdk.crypto.des_encrypt(key, block)
    with pytest.raises(qztsdk.BadArgument):
        qztsdk.crypto.tac("0011", "A" * 112, "12345678")
