/*
 * Gathers messages from several device output queues into one group that belongs together in time.
 * poll takes at most one message per queue, and accept compares it with the current group: it
 * joins, is dropped as too old, or starts a new group that discards the unfinished one. Once
 * isComplete reports that the required and feature queues are represented, takeSynced hands out
 * the group and begins the next. A negative tolerance matches by sequence number, any other by
 * device timestamp.
 */
#include "wrappers/oak/src/queue_sync.hpp"

#include <utility>

#include "util/error.hpp"
#include "wrappers/oak/src/depthai_module.hpp"
#include "wrappers/oak/src/plugin_error.hpp"

namespace tervalo::daiPlugin::internal {
namespace {

namespace py = pybind11;

constexpr const char *SOURCE_PATH = "wrappers/oak/src/queue_sync.cpp";

struct QueueEntry {
    bool valid = false;
    py::object queue;
};

using Queues = std::map<std::string, QueueEntry>;

class QueueSyncImpl : public QueueSync {
public:
    QueueSyncImpl(py::object device, double tolerance)
        : device(std::move(device)), tolerance(tolerance) {}

    void addQueue(const std::string &name, int maxSize, bool optional) override {
        open(optional ? optionalQueues : requiredQueues, name, maxSize);
    }

    void addFeatureQueue(const std::string &name, int maxSize) override {
        open(featureQueues, name, maxSize);
    }

    bool poll() override {
        // A new group may start during the walk; what was taken before it
        // leaves with the old group.
        bool added = false;
        // `|=` calls takeFrame even when `added` is already true; a short-circuiting `||` would
        // leave later queues unread.
        for (const auto &[name, entry] : requiredQueues) added |= takeFrame(name, entry);
        // Not counted in the result, because an optional frame cannot complete a group.
        for (const auto &[name, entry] : optionalQueues) takeFrame(name, entry);
        for (const auto &[name, entry] : featureQueues) added |= takeFeatures(name, entry);
        return added;
    }

    // Optional queues are not waited for: their frames are part of the group only if they arrived
    // in time.
    bool isComplete() override {
        for (const auto &entry : requiredQueues) {
            if (!group.frames.count(entry.first)) return false;
        }
        for (const auto &entry : featureQueues) {
            if (!group.features.count(entry.first)) return false;
        }
        return true;
    }

    SyncedFrames takeSynced() override {
        SyncedFrames synced = group;
        // Raising the number keeps out late messages of the group just taken: after group 7,
        // another message 7 is dropped, 8 joins, and 9 starts its own group. In timestamp mode the
        // cleared time lets the next message define the group.
        startGroup(group.sequenceNumber + 1, -1.0, false);
        // Only for sequence matching; in timestamp mode a group's number need not be that of its
        // messages.
        if (tolerance < 0.0) warnUnlessSynchronized(synced);
        return synced;
    }

private:
    void open(Queues &queues, const std::string &name, int maxSize) {
        if (queues.count(name)) return;
        // The last argument makes the queue non-blocking: when it is full, old messages give way
        // to new ones and the device is not held up.
        queues[name] = {true, device.attr("getOutputQueue")("tervalo_" + name, maxSize, false)};
    }

    // A message waiting in the queue, unless the group already has one of it.
    py::object next(const std::string &name, const QueueEntry &entry, bool holds) {
        // When the group already holds a message of this queue, the next one stays in the queue
        // for a later group.
        if (holds || !entry.valid) return py::object();
        if (!entry.queue.attr("has")().cast<bool>()) return py::object();
        return entry.queue.attr("get")();
    }

    bool takeFrame(const std::string &name, const QueueEntry &entry) {
        py::object message = next(name, entry, group.frames.count(name) != 0);
        if (!message) return false;
        // A refused message has already left its queue and is lost. accept may clear the group, so
        // the message is stored only afterwards.
        if (!accept(message)) return false;
        group.frames[name] = {true, std::move(message)};
        return true;
    }

    bool takeFeatures(const std::string &name, const QueueEntry &entry) {
        py::object message = next(name, entry, group.features.count(name) != 0);
        if (!message) return false;
        py::object trackedFeatures = message.attr("trackedFeatures");
        if (!accept(message)) return false;
        group.features[name] = {true, std::move(message), std::move(trackedFeatures)};
        return true;
    }

    // Whether the message belongs to the group, starting a new group for a
    // message that is newer than the group allows.
    bool accept(const py::object &message) {
        const double time = totalSeconds(message.attr("getTimestampDevice")());
        const auto sequenceNumber = message.attr("getSequenceNum")().cast<std::int64_t>();
        if (tolerance < 0.0) {
            // Older than the group: the rest of its own group has been taken or given up.
            if (sequenceNumber < group.sequenceNumber) return false;
            if (sequenceNumber > group.sequenceNumber) startGroup(sequenceNumber, time, true);
            return true;
        }
        if (!group.hasTime) {
            group.time = time;
            group.hasTime = true;
            return true;
        }
        // Measured from the message that started the group. With a tolerance of 0.005 and a group
        // at 10.000, 9.990 is dropped, 10.004 joins and 10.006 starts a new group. Two members can
        // therefore lie up to twice the tolerance apart.
        const double d = time - group.time;
        if (d < -tolerance) return false;
        if (d > tolerance) startGroup(sequenceNumber, time, true);
        return true;
    }

    void startGroup(std::int64_t sequenceNumber, double time, bool hasTime) {
        group.sequenceNumber = sequenceNumber;
        group.time = time;
        group.hasTime = hasTime;
        group.frames.clear();
        group.features.clear();
    }

    // Checks the rule that accept keeps in sequence mode, optional frames included, and warns at
    // most once per group.
    static void warnUnlessSynchronized(const SyncedFrames &synced) {
        bool synchronized = true;
        const auto check = [&](bool valid, const py::object &message) {
            TERVALO_DAI_ASSERT(valid, SOURCE_PATH);
            if (message.attr("getSequenceNum")().cast<std::int64_t>() != synced.sequenceNumber) {
                synchronized = false;
            }
        };
        for (const auto &entry : synced.frames) check(entry.second.valid, entry.second.message);
        for (const auto &entry : synced.features) check(entry.second.valid, entry.second.message);
        if (!synchronized) util::warn("Frames are not synchronized!");
    }

    py::object device;
    // In seconds; negative selects matching by sequence number.
    const double tolerance;
    Queues requiredQueues;
    Queues optionalQueues;
    Queues featureQueues;
    // The group being filled; its maps hold at most one message per queue name.
    SyncedFrames group;
};

} // namespace

std::unique_ptr<QueueSync> QueueSync::create(py::object device, double tolerance) {
    return std::make_unique<QueueSyncImpl>(std::move(device), tolerance);
}

} // namespace tervalo::daiPlugin::internal
