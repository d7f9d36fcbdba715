"""DepthAI queue synchroniser: grouping of device queue messages by device
time (or by sequence number) into complete frame groups."""

import pytest

import depthai as dai
import tervalo_dai_testing as plugin


def frame(time, sequence=0):
    return dai.ImgFrame(b"", dai.ImgFrame.Type.GRAY8, 0, 0, time, 0.0, sequence)


def synchroniser(tolerance, required=(), optional=(), features=()):
    device = dai.Device()
    sync = plugin.QueueSync(device, tolerance)
    for name in required:
        sync.addQueue(name, 8, False)
    for name in optional:
        sync.addQueue(name, 8, True)
    for name in features:
        sync.addFeatureQueue(name, 20)
    return device, sync


def push(device, name, *messages):
    device.queue("tervalo_" + name).push(*messages)


def test_messages_outside_the_tolerance_are_dropped():
    device, sync = synchroniser(0.01, required=("a", "b", "c"))
    push(device, "a", frame(1.000))
    push(device, "b", frame(1.005))
    push(device, "c", frame(0.985))
    assert sync.poll()
    assert not sync.isComplete()
    assert not device.queue("tervalo_c").has()
    push(device, "c", frame(1.002))
    assert sync.poll() and sync.isComplete()
    group = sync.takeSynced()
    assert group["time"] == 1.0 and group["hasTime"]
    assert {name: m.getTimestampDevice().total_seconds() for name, m in group["frames"].items()} \
        == {"a": 1.0, "b": 1.005, "c": 1.002}
    assert device.opened == [("output", "tervalo_" + n, 8, False) for n in ("a", "b", "c")]


def test_a_newer_message_starts_a_new_group():
    device, sync = synchroniser(0.01, required=("depth", "primary"))
    push(device, "primary", frame(1.000, 4))
    assert sync.poll() and not sync.isComplete()
    push(device, "depth", frame(1.020, 5))
    push(device, "primary", frame(1.021, 5))
    # depth (walked first) starts the group at 1.020; primary joins it.
    assert sync.poll() and sync.isComplete()
    group = sync.takeSynced()
    assert (group["sequenceNumber"], group["time"]) == (5, 1.02)
    assert group["frames"]["primary"].getSequenceNum() == 5
    # The next group continues the numbering and has no time yet.
    assert not sync.poll()
    assert not sync.isComplete()
    push(device, "depth", frame(2.0))
    sync.poll()
    group_time = sync.takeSynced()
    assert group_time["sequenceNumber"] == 6 and group_time["time"] == 2.0


def test_a_new_group_drops_what_the_walk_took_before():
    device, sync = synchroniser(0.01, required=("a", "b"))
    push(device, "a", frame(1.0))
    push(device, "b", frame(1.0))
    assert sync.poll() and sync.isComplete()
    sync.takeSynced()
    push(device, "a", frame(2.0))
    push(device, "b", frame(2.5))
    assert sync.poll()
    group = sync.takeSynced()
    assert list(group["frames"]) == ["b"] and group["time"] == 2.5


# Device times have microsecond resolution.
@pytest.mark.parametrize("time, joins", [(1.25, True), (0.75, True), (1.250001, False),
                                         (0.749999, False)])
def test_the_tolerance_is_inclusive(time, joins):
    device, sync = synchroniser(0.25, required=("a", "b"))
    push(device, "a", frame(1.0))
    push(device, "b", frame(time))
    sync.poll()
    assert sync.isComplete() == joins
    group = sync.takeSynced()
    assert group["time"] == (1.0 if joins or time < 1 else time)


def test_sequence_numbers_when_the_tolerance_is_negative():
    device, sync = synchroniser(-1, required=("a", "b"))
    push(device, "a", frame(5.0, 7))
    push(device, "b", frame(9.0, 7))
    assert sync.poll() and sync.isComplete()
    assert sync.takeSynced()["sequenceNumber"] == 7
    push(device, "a", frame(1.0, 7))
    push(device, "b", frame(1.0, 8))
    assert sync.poll()
    # 7 is older than the group (8): dropped; 8 joins.
    assert not sync.isComplete()
    assert not device.queue("tervalo_a").has()
    push(device, "a", frame(1.0, 9))
    assert sync.poll()
    group = sync.takeSynced()
    assert group["sequenceNumber"] == 9 and list(group["frames"]) == ["a"]


def test_one_message_per_queue_and_group():
    device, sync = synchroniser(0.01, required=("a", "b"))
    push(device, "a", frame(1.0), frame(1.001))
    assert sync.poll()
    assert not sync.poll()
    assert len(device.queue("tervalo_a").messages) == 1
    push(device, "b", frame(1.0))
    assert sync.poll() and sync.isComplete()
    sync.takeSynced()
    assert sync.poll()
    assert len(device.queue("tervalo_a").messages) == 0


def test_optional_and_feature_queues():
    device, sync = synchroniser(0.01, required=("depth",), optional=("primaryScript",),
                                features=("trackedFeatures",))
    push(device, "primaryScript", frame(1.0))
    assert not sync.poll()
    assert not sync.isComplete()
    features = [dai.TrackedFeature(3, 1.5, 2.5)]
    push(device, "trackedFeatures", dai.TrackedFeatures(features, 1.001, 2))
    push(device, "depth", frame(1.002))
    assert sync.poll() and sync.isComplete()
    group = sync.takeSynced()
    assert set(group["frames"]) == {"depth", "primaryScript"}
    message, tracked = group["features"]["trackedFeatures"]
    assert tracked is message.trackedFeatures and tracked[0].id == 3
    # Optional messages do not hold a group back.
    push(device, "depth", frame(2.0))
    push(device, "trackedFeatures", dai.TrackedFeatures([], 2.0))
    assert sync.poll() and sync.isComplete()
    assert set(sync.takeSynced()["frames"]) == {"depth"}


def test_queues_are_opened_once():
    device, sync = synchroniser(0.01)
    sync.addQueue("primary", 8, False)
    sync.addQueue("primary", 3, False)
    sync.addFeatureQueue("trackedFeatures", 20)
    sync.addFeatureQueue("trackedFeatures", 5)
    assert device.opened == [("output", "tervalo_primary", 8, False),
                             ("output", "tervalo_trackedFeatures", 20, False)]
    push(device, "primary", frame(1.0))
    push(device, "trackedFeatures", dai.TrackedFeatures([], 1.0))
    assert sync.poll() and sync.isComplete()


def test_device_errors_propagate():
    device, sync = synchroniser(0.01, required=("a",))
    bad = frame(1.0)
    bad.getSequenceNum = lambda: "seven"
    push(device, "a", bad)
    with pytest.raises(RuntimeError):
        sync.poll()
    push(device, "a", object())
    with pytest.raises(AttributeError):
        sync.poll()
