#ifndef TERVALO_REPLAY_INPUT_FILTER_HPP
#define TERVALO_REPLAY_INPUT_FILTER_HPP

// The replay's input chain: the data.jsonl reader is the innermost element
// and every filter wraps the element built before it, owning it jointly with
// the replay (std::shared_ptr). `read` on the chain head is called by one
// thread at a time, the one that runs the replay; elements hold no locks.

#include <cstdint>
#include <memory>
#include <string>

namespace odometry {

struct InputLine;

class InputFilter {
public:
    // Fills `line` with the next line of data as this element transforms it;
    // false when there is no further data.
    virtual bool read(InputLine &line) = 0;
    // Starts the data again from its beginning; only the reader does something.
    virtual void restart() {}
    virtual ~InputFilter() = default;
};

// The reader of a recording folder, the innermost element of the chain.
class InputI : public InputFilter {
public:
    // The video file or PNG folder of the camera; empty when it has none.
    virtual std::string videoPath(int cameraIndex, bool &isImageFolder) const = 0;
    // The path of data.jsonl.
    virtual std::string dataPath() const = 0;
    // Cameras 0, 1, ... with video, counted up to the first without.
    virtual int videoCount() const = 0;
    // The recording's frame rate from its frames lines; false when unknown
    // (fps is then -1).
    virtual bool estimateFps(double &fps) = 0;
    // After estimateFps: the first and the last frame number of the frames
    // lines; false when they carry none.
    virtual bool frameNumberSpan(std::int64_t &first, std::int64_t &last) const {
        (void)first;
        (void)last;
        return false;
    }
    // After estimateFps: the largest frame number of the frames lines; false
    // when they carry none.
    virtual bool largestFrameNumber(std::int64_t &largest) const {
        (void)largest;
        return false;
    }
    // Lines read so far that carried nothing usable (not JSON, unknown kinds,
    // implausible values), and a one-line account of them by kind.
    virtual std::uint64_t skippedLineCount() const { return 0; }
    virtual std::string skippedLinesReport() const { return ""; }
    // Whether the first frames line pairs camera 0 with a depth image (an
    // RGB-D recording, whose two cameras may share one viewpoint).
    virtual bool pairsDepth() const { return false; }
};

} // namespace odometry

#endif
