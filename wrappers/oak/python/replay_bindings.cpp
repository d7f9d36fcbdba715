// Python class Replay: plays a recording folder through the native replay
// and hands its outputs to Python callables. Outputs arrive on the replay's
// native threads, which take the Python lock for each call; the lock is
// released wherever the native side may wait for those threads (runReplay,
// close, the callback setters, dropping the last reference). A callable that
// raises is reported and the replay goes on; None is skipped.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tervalo/mapping.hpp"
#include "tervalo/replay.hpp"
#include "tervalo/vio.hpp"
#include "tervalo/vio_output.hpp"
#include "util/error.hpp"
#include "wrappers/oak/python/bindings.hpp"
#include "wrappers/oak/python/python_callback.hpp"
#include "wrappers/oak/python/replay_holder.hpp"

namespace tervalo::python {
namespace {

using PythonOutputCallback = std::function<void(std::shared_ptr<VioOutput>)>;
using PythonExtendedOutputCallback =
    std::function<void(std::shared_ptr<VioOutput>, std::vector<std::shared_ptr<tervalo::Frame>>)>;
using PythonMapperCallback = std::function<void(std::shared_ptr<mapping::MapperOutput>)>;

// Line breaks and control characters (C0, DEL, C1, and the Unicode line and
// paragraph separators) in UTF-8 text.
bool hasControlCharacters(const std::string &text) {
    // The scan goes byte by byte without decoding. That works because the bytes of a multi-byte
    // UTF-8 character are all 0x80 or above, so the ASCII test below cannot match inside one. Tab
    // is refused as well, being below 0x20.
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, a byte such as 0xc2 would be negative: it would pass as less than
        // 0x20, and all non-ASCII text would be refused.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return true;
        // C1 controls are encoded as 0xc2 followed by 0x80 to 0x9f. U+0085 (c2 85) is refused,
        // while the no-break space U+00A0 (c2 a0) is let through. The length test keeps a lone
        // 0xc2 at the end from reading past the text.
        if (c == 0xc2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return true;
        }
        // U+2028 and U+2029 are e2 80 a8 and e2 80 a9. The en dash (e2 80 93) shares the first two
        // bytes and passes, and the euro sign (e2 82 ac) already differs in the second.
        if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
            const auto last = static_cast<unsigned char>(text[i + 2]);
            if (last == 0xa8 || last == 0xa9) return true;
        }
    }
    return false;
}

// One "key: str(value)" line per item, in the dict's order. Keys and values
// that could start a line of their own are refused: they would set other
// settings than the item names.
std::string configurationText(const py::dict &configuration) {
    // The dict {"a": 1, "b": True} gives the two lines "a: 1" and "b: True".
    std::string text;
    for (const auto &item : configuration) {
        // str, bytes or bytearray; another key fails with the cast error.
        const std::string key = item.first.cast<std::string>();
        // Any object is accepted as a value, since str() is applied to it. An exception raised by
        // its __str__ reaches the caller of the Replay constructor.
        const std::string value = py::str(item.second).cast<std::string>();
        // The key is checked before the value because the value's message quotes the key; the
        // key's own message leaves it out.
        if (hasControlCharacters(key)) {
            util::throwReportedError(
                "A configuration key holds a line break or control character.");
        }
        // Without this check the value "1\nb: 2" under the key "a" would add a second line that
        // sets "b".
        if (hasControlCharacters(value)) {
            util::throwReportedError(
                "The configuration value of `%s` holds a line break or control character.",
                key.c_str());
        }
        // Nothing is quoted, so the text of a value is read as YAML: the list [1, 2] arrives as a
        // YAML sequence.
        text += key + ": " + value + "\n";
    }
    return text;
}

// Runs with the Python lock held, as it reads Python objects throughout. Whatever fails to convert
// raises before build(), so no replay exists by then.
std::unique_ptr<Replay> makeReplay(const std::string &folder,
                                   const PythonMapperCallback &mapperCallback,
                                   const py::dict &configuration, bool ignoreFolderConfiguration,
                                   const py::object &startTime, const py::object &stopTime) {
    Vio::Builder vioBuilder = Vio::builder();
    if (mapperCallback) {
        // The callable is copied into the lambda because it outlives this function. It is
        // installed only if there is one, so the lambda needs no test for an empty callable.
        vioBuilder.setMapperCallback(
            [mapperCallback](std::shared_ptr<const mapping::MapperOutput> output) {
                callGuarded("tervalo mapper callback", [&] {
                    mapperCallback(std::const_pointer_cast<mapping::MapperOutput>(output));
                });
            });
    }
    // With an empty dict the setter is not called at all, which leaves the builder at its own
    // default instead of giving it an empty text.
    if (!configuration.empty()) vioBuilder.setConfigurationYAML(configurationText(configuration));
    // The VIO builder is complete before it is handed over, so the result does not depend on
    // whether the replay builder copies it or refers to it. Put new VIO settings above this line.
    Replay::Builder builder = Replay::builder(folder, vioBuilder);
    builder.setIgnoreFolderConfiguration(ignoreFolderConfiguration);
    // None means that the limit is not set, which differs from 0: startTime=0 does call the
    // setter. Integers convert too, while a string fails with a cast error.
    if (!startTime.is_none()) builder.setStartTime(startTime.cast<double>());
    if (!stopTime.is_none()) builder.setStopTime(stopTime.cast<double>());
    return builder.build();
}

std::shared_ptr<Replay> makeSharedReplay(const std::string &folder,
                                         const PythonMapperCallback &mapperCallback,
                                         const py::dict &configuration,
                                         bool ignoreFolderConfiguration,
                                         const py::object &startTime, const py::object &stopTime) {
    // A plain conversion to shared_ptr would destroy the replay under the Python lock of whoever
    // drops the last reference. If the destructor then waited for a native thread that itself
    // waits for the lock, neither could go on.
    return shareReplay(makeReplay(folder, mapperCallback, configuration,
                                  ignoreFolderConfiguration, startTime, stopTime));
}

// Replays on the calling thread, taking the Python lock once per line to run
// pending signal handlers (Ctrl-C).
void runReplay(Replay &replay) {
    // Released for the whole loop, because the callbacks run on native threads that need the lock
    // while this thread is inside replayOneLine.
    py::gil_scoped_release release;
    while (replay.replayOneLine()) {
        // The lock lasts for one turn of the loop and is given back before the next line is
        // replayed.
        py::gil_scoped_acquire lock;
        // Throwing happens with the lock held, since error_already_set fetches the Python error.
        // Unwinding then gives up this lock, and `release` takes it again before pybind11 handles
        // the exception. A KeyboardInterrupt raised in a callback also ends up here, because
        // callGuarded turns it into a pending interrupt. Python runs signal handlers on the main
        // thread only, so on another thread the check finds nothing.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

} // namespace

// Both constructors call the same factory. The first also accepts calls without a mapper callback.
void bindReplay(py::module_ &module) {
    // Done before the class exists, so no replay can be created ahead of the exit handling.
    closeLiveReplaysAtExit();
    py::class_<Replay, std::shared_ptr<Replay>>(module, "Replay", "Replay previously recorded data")
        .def(py::init(&makeSharedReplay), py::arg("folder"), py::arg("mapperCallback") = py::none(),
             py::arg("configuration") = py::dict(), py::arg("ignoreFolderConfiguration") = false,
             py::arg("startTime") = py::none(), py::arg("stopTime") = py::none(),
             "Build a replay from a given folder containing the dataset")
        .def(py::init(&makeSharedReplay), py::arg("folder"), py::arg("mapperCallback"),
             py::arg("configuration") = py::dict(), py::arg("ignoreFolderConfiguration") = false,
             py::arg("startTime") = py::none(), py::arg("stopTime") = py::none(),
             "Build a replay from a given folder containing the dataset with a mapping callback")
        .def("setPlaybackSpeed", &Replay::setPlaybackSpeed,
             "Sets playbacks speed, 1.0 == real time, 2.0 == fast forward 2x, 0.5 == at half "
             "speed, -1.0 == unlimited. Defaults to 1.0.")
        .def("startReplay", &Replay::startReplay,
             "Starts replaying the data in the background until close() is called or entire "
             "session has been played.")
        .def("runReplay", &runReplay,
             "Starts replaying the data and blocks until close() is called or the entire session "
             "has played out")
        .def("close", &Replay::close, py::call_guard<py::gil_scoped_release>(),
             "Closes replay. From inside a callback it only asks the replay to stop.")
        .def(
            "getSummary",
            [](const Replay &replay) {
                // One call fetches the whole summary, so the entries come from the same snapshot.
                // The dict is a copy that does not follow a running replay; call again for newer
                // counts.
                const ReplaySummary summary = replay.getSummary();
                py::dict result;
                result["ended"] = summary.ended;
                result["failed"] = summary.failed;
                result["outputs"] = summary.outputs;
                result["framesFed"] = summary.framesFed;
                result["imuSamplesFed"] = summary.imuSamplesFed;
                result["skippedLines"] = summary.skippedLines;
                result["problem"] = summary.problem;
                return result;
            },
            "What the replay did: outputs, frames and IMU samples fed, skipped data.jsonl "
            "lines, and the problem (why it failed, delivered no output or stopped delivering; "
            "empty after a normal run).")
        .def(
            "setOutputCallback",
            [](Replay &replay, const PythonOutputCallback &callback) {
                // The forwarder is installed even for None, and so replaces a callable set
                // earlier.
                Replay::OutputCallback forward =
                    [callback](std::shared_ptr<const VioOutput> output) {
                        // An empty callable would otherwise throw inside callGuarded and be
                        // reported for every output.
                        if (!callback) return;
                        callGuarded("tervalo output callback", [&] {
                            callback(std::const_pointer_cast<VioOutput>(output));
                        });
                    };
                // The native setter may wait for a delivery that waits for the lock.
                py::gil_scoped_release release;
                // `forward` is declared before `release`, so it is destroyed after the lock has
                // been taken back.
                replay.setOutputCallback(forward);
            },
            "Set a callback that's called for new output")
        .def(
            "setExtendedOutputCallback",
            [](Replay &replay, const PythonExtendedOutputCallback &callback) {
                Replay::ExtendedOutputCallback forward =
                    [callback](std::shared_ptr<const VioOutput> output,
                               const std::vector<std::shared_ptr<const tervalo::Frame>> &frames) {
                        // Tested first, so that no frame list is built for nobody.
                        if (!callback) return;
                        // A vector of pointers to const does not convert to one of non-const
                        // pointers, so a second vector is needed. Only pointers are copied, not
                        // images, and since no Python object is touched this runs without the
                        // lock.
                        std::vector<std::shared_ptr<tervalo::Frame>> pythonFrames;
                        pythonFrames.reserve(frames.size());
                        for (const auto &frame : frames) {
                            pythonFrames.push_back(std::const_pointer_cast<tervalo::Frame>(frame));
                        }
                        callGuarded("tervalo extended output callback", [&] {
                            // The vector was made for this one call and can be moved. With no
                            // frames the callable still runs and gets an empty list.
                            callback(std::const_pointer_cast<VioOutput>(output),
                                     std::move(pythonFrames));
                        });
                    };
                // Needed for the same reason as in setOutputCallback: a delivery under way may be
                // waiting for the lock.
                py::gil_scoped_release release;
                replay.setExtendedOutputCallback(forward);
            },
            "Set a callback that's called for new output");
}

} // namespace tervalo::python
