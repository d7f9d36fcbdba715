#ifndef TERVALO_REPLAY_VIDEO_INPUT_HPP
#define TERVALO_REPLAY_VIDEO_INPUT_HPP

// VideoInput: the images of one replayed camera, from a video file or a folder
// of numbered PNG files, frame after frame. Created and owned by the replay's
// video set-up; called from the replay's reading thread. A queued input may
// decode ahead on a worker thread of its own ("videoInput").

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "tervalo/bitmap.hpp"

namespace util {
class Bitmap;
}

namespace odometry {

struct Parameters;

struct VideoInputOptions {
    // The video file, or the folder of PNG files.
    std::string path;
    // Videos whose pixel format is not kept are decoded to RGB rather than grey.
    bool color = false;
    // Decode ahead on a worker thread (4 frames) rather than on the caller's thread.
    bool parallel = false;
    // Video files may be decoded through ffmpeg.
    bool allowFfmpeg = false;
    // An ffmpeg video filter chain; empty for none.
    std::string ffmpegFilter;
    // Let ffmpeg print statistics and a verbose log.
    bool verbose = false;
    // `path` is a PNG folder.
    bool isImageFolder = false;
    // Decode the whole video into memory on preload().
    bool preloaded = false;
    // Highest frame index that preloading decodes; below 1 for all.
    int maxFrames = -1;
    // The memory preloading may fill, bytes; 0 for half the physical memory.
    std::size_t preloadLimitBytes = 0;
    // Image size for raw video without a sidecar; -1 when unknown.
    int width = -1;
    int height = -1;
};

class VideoInput {
public:
    virtual ~VideoInput() = default;
    // Size of the decoded frames as the reader delivers them.
    virtual void getResolution(int &width, int &height) const = 0;
    // False when the frame rate is unknown.
    virtual bool getFps(double &fps) const = 0;
    // False when the format is unknown (NONE).
    virtual bool getColorFormat(tervalo::ColorFormat &format) const = 0;
    // A queued input takes the first number it is asked for as the video's
    // first frame and returns frames by number from there on: numbers that
    // jump ahead skip frames, a number already passed gets null (a video is
    // read forward only), an empty bitmap comes after the last frame. A
    // preloaded input returns frame n.
    virtual std::shared_ptr<util::Bitmap> getFrame(int frameNumber) = 0;
    // Every frame read later is resized to this size.
    virtual void setOutputResolution(int width, int height) = 0;
    // The number of frames in the video; false when it cannot be told.
    virtual bool countFrames(long long &count) const = 0;
    virtual void preload() = 0;
    // Starts the video again from its first frame.
    virtual void reset() = 0;
};

// The cameras to replay: 0 .. count-1 with useStereo (none for count <= 0),
// otherwise camera 0 only.
std::vector<int> videoCameraIndices(const Parameters &parameters, int count);

// folder/data.<ext> for camera 0, folder/data<k+1>.<ext> for camera k, with the
// extensions ts, mov, avi, mp4, mkv, bin tried in that order; else the PNG
// folder folder/frames<k+1> when its 00000000.png exists (isImageFolder is then
// set); else the empty string.
std::string findVideoPath(const std::string &folder, int cameraIndex, bool &isImageFolder);

// A preloaded input when options.preloaded, else a queued one. Throws when
// the video cannot be opened.
std::unique_ptr<VideoInput> createVideoInput(VideoInputOptions options);

} // namespace odometry

#endif
