"""The Python bindings against f28sim: whole upgrades (verified by the simulator at the
f28sim fixture's teardown), the steps one by one, refusals, a stop from another thread, a
lost port, and a gang of four sessions on threads."""
import pickle
import threading
import time

import pytest

import f28upgrade
from f28upgrade import Phase, Result, Session, Step

from conftest import OTHER_PASSWORD, PASSWORD

LOADER = ("--start-in-loader", "--password", PASSWORD, "--completion-delay", "200")


def phases(events):
    """The phases that began, in order."""
    return [e.phase for e in events if e.step == Step.BEGINS]


def read(path):
    with open(path, "rb") as f:
        return f.read()


@pytest.mark.parametrize("source", ["path", "bytes"])
def test_upgrade_of_a_device_running_its_application(f28sim, f28_image, source):
    image = f28_image(records=12, password=PASSWORD)
    sim = f28sim("--password", PASSWORD, "--completion-delay", "200", "--next-version", "2.3.4", verify=image)
    events, messages = [], []
    with Session(sim.port, on_event=events.append, on_message=messages.append) as s:
        assert s.is_open
        info = s.upgrade(image if source == "path" else read(image))
        assert s.is_open, "an open port is left open"
        lines = f28_image.records
        assert (info.result, info.lines_done, info.lines_total, info.resends) == (Result.OK, lines, lines, 0)
        # The application was woken, the loader then did every step.
        seen = phases(events)
        assert seen[:2] == [Phase.TEST, Phase.WAKE]
        assert seen[-5:] == [Phase.UNLOCK, Phase.ERASE, Phase.STREAM, Phase.START, Phase.COMPLETION]
        assert all(e.port == sim.port for e in events)
        progress = [e.lines_done for e in events if e.step == Step.PROGRESS]
        assert progress == sorted(progress) and progress[-1] == lines
        # The library's messages, decoded, to the handler and kept for the call (the
        # handler also had the open's).
        assert s.messages and messages[-len(s.messages):] == s.messages
        if source == "path":
            assert "\nFile open = %s\n" % image in s.messages
        assert any("device update success!" in m for m in s.messages)
        assert not any(PASSWORD[:8] in m.upper() for m in messages)
        # The device restarts into its application with the new version.
        assert str(read_version_after_restart(s)) == "2.3.4"
    assert not s.is_open


def read_version_after_restart(session, attempts=10):
    for _ in range(attempts):
        try:
            return session.read_version()
        except f28upgrade.VersionError:
            time.sleep(0.2)
    return session.read_version()


def test_the_steps_one_by_one_with_events_as_an_iterator(f28sim, f28_image):
    image = f28_image(records=20, password=PASSWORD)
    sim = f28sim(*LOADER, verify=image)
    with Session(sim.port) as s:
        assert s.probe() is True
        s.load_image(image)
        s.unlock()
        s.erase()
        with s.iter_events(s.stream) as events:
            seen = list(events)
        assert events.result.lines_done == f28_image.records
        assert [e.step for e in seen][:1] == [Step.BEGINS] and seen[-1].step == Step.ENDS
        assert [e.lines_done for e in seen if e.step == Step.PROGRESS] == list(range(1, f28_image.records + 1))
        s.start()
        assert s.info.ack == (0x0A, 0x0F)


REFUSALS = [
    # what, simulator options, the session's calls, the error, the result
    ("a refused unlock", ("--refuse-unlock",), lambda s, image: s.upgrade(image),
     f28upgrade.UnlockError, Result.UNLOCK),
    ("a wrong password", (), lambda s, image: s.upgrade(image, OTHER_PASSWORD), f28upgrade.UnlockError,
     Result.UNLOCK),
    ("a password of a wrong length", (), lambda s, image: s.upgrade(image, "0123456789ABCDEF"),
     f28upgrade.PasswordLengthError, Result.PASSWORD_LEN),
    ("an image cut short", (), lambda s, image: s.upgrade(read(image)[:200]), f28upgrade.ImageError,
     Result.IMAGE),
    ("an image without data", (), lambda s, image: s.load_image(b"no image"), f28upgrade.NoDataError,
     Result.NO_DATA),
    ("a stream before any image", (), lambda s, image: s.stream(), f28upgrade.NoImageError, Result.NO_IMAGE),
    ("a step on a closed port", (), lambda s, image: (s.close(), s.test()), f28upgrade.NotOpenError,
     Result.NOT_OPEN),
]


@pytest.mark.parametrize("what,options,calls,error,result", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_a_refusal_raises_its_own_class_with_the_diagnosis(f28sim, image, what, options, calls, error, result):
    sim = f28sim(*LOADER, *options)
    with Session(sim.port) as s:
        with pytest.raises(error) as caught:
            calls(s, image)
    e = caught.value
    assert isinstance(e, f28upgrade.F28UpgradeError) and type(e).result_code == result
    assert (e.result, e.name, e.port) == (result, "F28UP_RESULT_" + result.name, sim.port)
    assert e.text == f28upgrade.result_text(result) and e.text in str(e)
    assert e.info is not None and e.info.result == result
    assert PASSWORD not in str(e) and OTHER_PASSWORD not in str(e)
    again = pickle.loads(pickle.dumps(e))
    assert (type(again), str(again), again.info, again.messages) == (type(e), str(e), e.info, e.messages)


def test_a_refused_unlock_names_the_loaders_status_and_erases_nothing(f28sim, image, tmp_path):
    log = tmp_path / "sim.log"
    sim = f28sim(*LOADER, "--refuse-unlock", "--log", log)
    with Session(sim.port) as s, pytest.raises(f28upgrade.UnlockError) as caught:
        s.upgrade(image)
    assert caught.value.info.ack == (0x01, 0xE2)
    assert "status 0xE2" in str(caught.value)
    assert caught.value.messages, "the call's messages come with the error"
    sim.stop()
    frames = [line.split()[3] for line in log.read_text().splitlines() if not line.startswith("#")]
    assert "unlock" in frames and "erase" not in frames and "line" not in frames


def test_a_port_that_does_not_open_says_why_in_the_systems_words(tmp_path):
    with pytest.raises(f28upgrade.OpenError) as caught:
        Session(str(tmp_path / "no-such-port")).open()
    e = caught.value
    assert e.info.open_error != 0 and e.info.open_error_text
    assert e.info.open_error_text in str(e)
    # The library's message is GBK: its full-width exclamation mark arrives decoded.
    assert "com connected fail\uff01\r\n" in e.messages


def slow_loader(f28sim, f28_image, tmp_path):
    """A device whose stream takes seconds: many lines at 9600 bit/s."""
    image = f28_image(records=300, password=PASSWORD)
    log = tmp_path / "sim.log"
    sim = f28sim(*LOADER, "--baud", "9600", "--log", log)
    return sim, image, log


def test_a_stop_from_another_thread_ends_the_stream_between_two_lines(f28sim, f28_image, tmp_path):
    sim, image, log = slow_loader(f28sim, f28_image, tmp_path)
    streaming = threading.Event()

    def on_event(e):
        if e.step == Step.PROGRESS and e.lines_done == 5:
            streaming.set()

    with Session(sim.port, on_event=on_event) as s:
        stopper = threading.Thread(target=lambda: (streaming.wait(30), s.stop()))
        stopper.start()
        with pytest.raises(f28upgrade.StoppedError) as caught:
            s.upgrade(image)
        stopper.join()
        assert 5 <= caught.value.info.lines_done < f28_image.records
        assert caught.value.info.phase == Phase.STREAM
        # The stop stays until it is cleared; then the session works again.
        with pytest.raises(f28upgrade.StoppedError):
            s.probe()
        s.clear_stop()
        assert s.probe() is True
    sim.stop()
    assert "start-update" not in log.read_text()


def test_a_device_pulled_mid_stream_is_a_lost_port(f28sim, f28_image, tmp_path):
    sim, image, log = slow_loader(f28sim, f28_image, tmp_path)
    events = []

    def on_event(e):
        events.append(e)
        if e.step == Step.PROGRESS and e.lines_done == 5:
            sim.pull()

    with Session(sim.port, on_event=on_event) as s:
        with pytest.raises(f28upgrade.PortLostError) as caught:
            s.upgrade(image)
        assert caught.value.info.port_lost
        assert 5 <= caught.value.info.lines_done < f28_image.records
        assert [e.phase for e in events if e.phase == Phase.PORT_LOST] == [Phase.PORT_LOST]
    assert "start-update" not in log.read_text()


def test_a_gang_of_four_sessions_on_threads(f28sim, f28_image):
    image = f28_image(records=40, password=PASSWORD)
    sim = f28sim(*LOADER, verify=image, count=4)
    results, events = {}, {p: [] for p in sim.ports}

    def station(port):
        try:
            with Session(port, on_event=events[port].append) as s:
                results[port] = s.upgrade(image)
        except BaseException as e:  # reported below, with its port
            results[port] = e

    threads = [threading.Thread(target=station, args=(p,)) for p in sim.ports]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    for port in sim.ports:
        assert isinstance(results[port], f28upgrade.SessionInfo), (port, results[port])
        assert results[port].lines_done == f28_image.records
        # Each session's events are its own port's, every one of them.
        assert {e.port for e in events[port]} == {port}
        assert [e.lines_done for e in events[port] if e.step == Step.PROGRESS][-1] == f28_image.records
    # Every flash verified: at the fixture's teardown.


def test_a_failing_handler_stops_the_call_and_its_error_is_raised(f28sim, image):
    sim = f28sim(*LOADER)

    class Enough(Exception):
        pass

    def on_event(e):
        if e.step == Step.PROGRESS:
            raise Enough()

    with Session(sim.port, on_event=on_event) as s:
        with pytest.raises(Enough):
            s.upgrade(image)
        assert s.info.result == Result.STOPPED
        s.on_event = None
        assert s.probe() is True, "the handler's stop was the failed call's alone"


def test_leaving_the_events_early_stops_the_call(f28sim, f28_image, tmp_path):
    sim, image, log = slow_loader(f28sim, f28_image, tmp_path)
    with Session(sim.port) as s:
        with s.iter_events(s.upgrade, image) as events:
            for e in events:
                if e.step == Step.PROGRESS and e.lines_done == 3:
                    break
        assert s.info.result == Result.STOPPED and s.info.lines_done < f28_image.records
        assert s.probe() is True


def test_bit_rates_are_the_librarys_table():
    with pytest.raises(ValueError, match="115200"):
        Session("/dev/null", 10)
    assert f28upgrade.BAUD_RATES[10] == 115200


def test_a_call_from_inside_a_handler_is_refused_and_the_running_call_goes_on(f28sim, image):
    sim = f28sim(*LOADER, verify=image)
    inner = []

    def on_event(e):
        if e.step == Step.PROGRESS and not inner:
            for call in (s.probe, s.release):
                try:
                    call()
                except (f28upgrade.InCallbackError, RuntimeError) as error:
                    inner.append(error)

    with Session(sim.port, on_event=on_event) as s:
        info = s.upgrade(image)
        assert info.result == Result.OK and s.info.lines_done == info.lines_total
        assert any("device update success!" in m for m in s.messages), "the upgrade's messages are whole"
    assert [type(e) for e in inner] == [f28upgrade.InCallbackError, RuntimeError]
    assert inner[0].result == Result.IN_CALLBACK
