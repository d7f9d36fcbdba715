#ifndef TERVALO_CALIBRATION_JSONL_READER_HPP
#define TERVALO_CALIBRATION_JSONL_READER_HPP

// tervalo::calibration::JsonlReader streams a recording's data.jsonl into
// four callbacks: gyroscope and accelerometer samples, the camera frames of
// one frames line, and ground-truth poses ("groundTruth", and "pose" entries
// selected by name). Other line kinds are skipped; times stay in seconds. It
// keeps nothing but the callbacks; read calls them synchronously, in file
// order, on the calling thread. Owned by its caller.

#include <functional>
#include <string>
#include <vector>

namespace tervalo::calibration {

class JsonlReader {
public:
    // One camera's frame in a frames line.
    struct FrameParameters {
        double time = 0.0;
        double focalLengthX = -1;
        double focalLengthY = -1;
        double principalPointX = -1;
        double principalPointY = -1;
        int number = -1;
        bool hasBitmap = true;
        int cameraInd = -1;
    };

    struct Pose {
        double time = 0.0;
        double qw = 1, qx = 0, qy = 0, qz = 0;
        double px = 0, py = 0, pz = 0;
    };

    // Sensor samples: time, x, y, z.
    std::function<void(double, double, double, double)> onGyroscope;
    std::function<void(double, double, double, double)> onAccelerometer;
    // The records of one frames line, ordered by camera index 0, 1, ...
    std::function<void(const std::vector<FrameParameters> &)> onFrames;
    std::function<void(const Pose &)> onPose;

    // Reads the file. An empty pose name uses every "pose" entry, otherwise
    // only those whose "name" equals it. Fails with "data.jsonl file not
    // found" when the file does not open; a line that is not valid JSON or has
    // a value of the wrong type ends the read with the JSON library's error; a
    // frames line whose camera indices are not 0 .. n-1 with std::out_of_range.
    void read(const std::string &path, const std::string &poseName) const;
};

} // namespace tervalo::calibration

#endif
