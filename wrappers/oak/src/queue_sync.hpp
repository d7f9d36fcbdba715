#ifndef TERVALO_WRAPPERS_OAK_QUEUE_SYNC_HPP
#define TERVALO_WRAPPERS_OAK_QUEUE_SYNC_HPP

// tervalo::daiPlugin::internal::QueueSync reads several device output queues
// without blocking and groups the messages that belong to one capture
// instant: by device time within a tolerance, or by sequence number when
// the tolerance is negative. A group is complete once every required frame
// queue and every feature queue gave it a message; optional queues join
// when they can. The session owns one; it has no lock: every operation calls
// into Python and runs with the Python lock held, on the session's worker
// after construction.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

namespace tervalo::daiPlugin::internal {

struct SyncedMessage {
    bool valid = false;
    pybind11::object message;
};

struct SyncedFeatures {
    bool valid = false;
    pybind11::object message;
    pybind11::object trackedFeatures;  // the message's trackedFeatures
};

struct SyncedFrames {
    std::int64_t sequenceNumber = 0;
    double time = -1.0;  // device time, seconds
    bool hasTime = false;
    std::map<std::string, SyncedMessage> frames;
    std::map<std::string, SyncedFeatures> features;
};

class QueueSync {
public:
    // `device`: the depthai device whose queues are opened by the add
    // operations (the caller keeps it alive meanwhile).
    static std::unique_ptr<QueueSync> create(pybind11::object device, double tolerance);

    virtual ~QueueSync() = default;
    // Opens the device queue "tervalo_" + name (non-blocking, maxSize); a
    // name already added keeps its first queue.
    virtual void addQueue(const std::string &name, int maxSize, bool optional) = 0;
    virtual void addFeatureQueue(const std::string &name, int maxSize) = 0;
    // Takes at most one new message from every queue; true when a required
    // or a feature queue added a message to the group.
    virtual bool poll() = 0;
    virtual bool isComplete() = 0;
    // The group (sharing its messages), then a new group numbered one higher.
    virtual SyncedFrames takeSynced() = 0;
};

} // namespace tervalo::daiPlugin::internal

#endif
