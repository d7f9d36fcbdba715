// A recording folder is outside input: nothing in it (its configuration, its
// videos and images, links, missing files) may make a replay read or write
// outside it, and the caller's own settings always apply. Each case watches a
// folder outside the recording (inotify) and runs the replay program.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "tervalo/replay.hpp"
#include "tervalo/vio.hpp"
#include "tests/support/replay_program_cases.hpp"

namespace {

namespace fs = std::filesystem;

// Reports every open, read, write, creation or removal of an entry of one
// folder (not of its subfolders) from the moment it is made.
class FolderWatch {
public:
    // Events count from this point on, so the folder has to be filled and changed before a watch
    // is made. The non-blocking flag lets touched() stop once the queue is empty, and
    // close-on-exec keeps the descriptor out of programs started later.
    explicit FolderWatch(const fs::path &folder)
        : descriptor(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (descriptor < 0) throw std::runtime_error("inotify_init1 failed");
        // A mere stat or link lookup raises none of these events; a file has to be opened,
        // changed, created, moved or removed to be reported.
        const std::uint32_t events = IN_OPEN | IN_ACCESS | IN_MODIFY | IN_CREATE | IN_DELETE |
                                     IN_MOVED_TO | IN_MOVED_FROM;
        // Throws rather than carrying on, because a watch that was never set would look just like
        // a folder nobody touched.
        if (::inotify_add_watch(descriptor, folder.c_str(), events) < 0) {
            throw std::runtime_error("inotify_add_watch failed");
        }
    }
    ~FolderWatch() { ::close(descriptor); }
    // A copy would close the same descriptor a second time.
    FolderWatch(const FolderWatch &) = delete;
    FolderWatch &operator=(const FolderWatch &) = delete;

    // The names of the entries touched so far (a folder event without a name
    // is reported as ".").
    std::vector<std::string> touched() const {
        // Reading takes the events out of the kernel's queue, so a second call reports only what
        // happened since the first.
        std::vector<std::string> names;
        // The buffer is read in place as inotify_event structures and needs their alignment. The
        // kernel puts only whole events into it.
        alignas(inotify_event) char buffer[65536];
        for (;;) {
            const ssize_t length = ::read(descriptor, buffer, sizeof(buffer));
            // An empty queue gives -1 here instead of waiting, which is the normal way out of the
            // loop.
            if (length <= 0) break;
            for (ssize_t at = 0; at < length;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                names.push_back(event->len > 0 ? std::string(event->name) : ".");
                // Events vary in size: `len` covers the name with its padding of zero bytes. For
                // "data.bin" it is 16, so with the 16-byte header the next event starts 32 bytes
                // on.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return names;
    }

private:
    int descriptor;
};

std::string joined(const std::vector<std::string> &names) {
    std::string text;
    for (const std::string &name : names) text += name + " ";
    return text;
}

// The folders of one case: the recording lies in `parent`, next to the
// watched `outside` folder, which holds a copy of the recording's files.
struct Layout {
    fs::path parent;
    fs::path recording;
    fs::path outside;
    // Holds the caller's own files and lies outside both folders that can be watched, so writing
    // there is never reported.
    fs::path scratch;
};

enum class Expect {
    // Exit 1 naming the reason.
    REFUSED,
    // Exit 0 with outputs, the text (when given) in the warnings.
    RUNS,
};

struct ConfinementCase {
    const char *name;
    // Runs once the recording is copied and the outside folder filled, but before the watch
    // starts, so its own changes are not reported.
    std::function<void(const Layout &)> mutate;
    // The caller's --config text; empty for none.
    std::function<std::string(const Layout &)> callerConfiguration;
    Expect expect;
    // Looked for in the program's error output, for refused and successful runs alike.
    const char *text;
    // Further checks after the run.
    std::function<void(const Layout &)> after = nullptr;
    // The parent folder is watched instead of the outside one.
    bool watchParent = false;
};

std::string quoted(const fs::path &path) { return "\"" + path.string() + "\""; }

// The target is stored in the link as given, so a relative one is resolved from the recording
// folder. The old video goes first because a link cannot be made over an existing name.
void linkVideoOutside(const Layout &l, const std::string &target) {
    fs::remove(l.recording / "data.bin");
    fs::create_symlink(target, l.recording / "data.bin");
}

// Called to size the suite, to name its tests and again inside each test, so it must give the same
// cases in the same order every time. The paths are not known when the tests are registered, which
// is why the cases hold functions that take the Layout later.
std::vector<ConfinementCase> confinementCases() {
    const auto nothingAt = [](const char *name) {
        // Captures by value, since the returned check runs long after `name` has gone out of
        // scope; the string literal it points to stays valid.
        return [=](const Layout &l) { EXPECT_FALSE(fs::exists(l.outside / name)); };
    };
    const auto callerMap = [](const Layout &l) {
        return "mapSavePath: " + quoted(l.scratch / "caller-map.bin") + "\n";
    };
    // Checks both halves: the caller's path was used, and the path that the recording chose was
    // not.
    const auto callerMapWritten = [](const Layout &l) {
        EXPECT_TRUE(fs::exists(l.scratch / "caller-map.bin"));
        EXPECT_FALSE(fs::exists(l.outside / "map.bin"));
    };
    return {
        // A document marker in the recording's configuration.
        {"document end hides no caller setting",
         [](const Layout &l) {
             // In YAML `...` ends a document. Were the caller's text simply joined on behind it,
             // the caller's mapSavePath would fall outside the document and the recording's would
             // win.
             test::addSetting(l.recording, "useSlam: true\nmapSavePath: " +
                                               quoted(l.outside / "map.bin") + "\n...");
         },
         callerMap, Expect::RUNS, "", callerMapWritten},
        {"second document hides no caller setting",
         [](const Layout &l) {
             // Here `---` opens a second document, so a loader that takes just one document from a
             // joined text could lose settings of the other.
             test::addSetting(l.recording, "useSlam: true\n---\nmapSavePath: " +
                                               quoted(l.outside / "map.bin"));
         },
         callerMap, Expect::RUNS, "", callerMapWritten},
        {"document end with a file-writing video filter",
         [](const Layout &l) {
             // FFmpeg's metadata filter can print to a file of its choice. The caller's harmless
             // videoFilter has to replace it, so filter.txt must not appear.
             test::addSetting(l.recording, "videoFilter: \"metadata=print:file=" +
                                               (l.outside / "filter.txt").string() + "\"\n...");
         },
         [](const Layout &) { return std::string("videoFilter: setsar=1\n"); }, Expect::RUNS, "",
         nothingAt("filter.txt")},
        // Videos, sidecars and images that lead outside.
        {"video linked outside", [](const Layout &l) { linkVideoOutside(l, (l.outside / "data.bin").string()); },
         nullptr, Expect::REFUSED, "leads outside the recording folder"},
        {"video linked outside through a relative chain",
         [](const Layout &l) {
             // From parent/rec, `../../outside` is the watched folder. The video points to `hop`,
             // which lies inside the recording, so looking at the first link alone would not show
             // that the chain leaves it.
             fs::create_symlink("../../outside/data.bin", l.recording / "hop");
             linkVideoOutside(l, "hop");
         },
         nullptr, Expect::REFUSED, "leads outside the recording folder"},
        {"sidecar linked outside",
         [](const Layout &l) {
             // The video itself stays a real file in place, so the refusal has to come from the
             // sidecar.
             fs::remove(l.recording / "data.bin.json");
             fs::create_symlink(l.outside / "data.bin.json", l.recording / "data.bin.json");
         },
         nullptr, Expect::REFUSED, "leads outside the recording folder"},
        {"PNG frame linked outside",
         [](const Layout &l) {
             fs::remove(l.recording / "data.bin");
             fs::remove(l.recording / "data.bin.json");
             test::writePngSequence((l.recording / "frames1").string(),
                                    test::makeTestFrames(3, 128, 96, CV_8UC1));
             // One frame of three is swapped for a link to an image of the same size and type, so
             // nothing but its location sets it apart.
             fs::remove(l.recording / "frames1" / "00000000.png");
             fs::create_symlink(l.outside / "frame.png", l.recording / "frames1" / "00000000.png");
         },
         nullptr, Expect::REFUSED, "leads outside the recording folder"},
        {"DASH manifest as the video",
         [](const Layout &l) {
             fs::remove(l.recording / "data.bin");
             fs::remove(l.recording / "data.bin.json");
             // The file is named .mkv but holds a manifest, which a reader that goes by content
             // could follow to media.mp4. That file is no valid video either, so the message alone
             // would not show whether it was opened; the watch does.
             test::writeText(
                 l.recording / "data.mkv",
                 "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
                 "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\" type=\"static\" "
                 "mediaPresentationDuration=\"PT2S\" minBufferTime=\"PT1S\"><Period>"
                 "<AdaptationSet mimeType=\"video/mp4\"><Representation id=\"1\" "
                 "bandwidth=\"100000\" width=\"128\" height=\"96\"><BaseURL>file:" +
                     (l.outside / "media.mp4").string() +
                     "</BaseURL></Representation></AdaptationSet></Period></MPD>\n");
         },
         nullptr, Expect::REFUSED, "Could not open video"},
        // The parent folder's files.
        {"calibration of the parent folder",
         [](const Layout &l) {
             // Moved rather than deleted: a search that climbs to the parent would find a working
             // calibration and the run would succeed.
             fs::rename(l.recording / "calibration.json", l.parent / "calibration.json");
         },
         nullptr, Expect::REFUSED, "No calibration found", nullptr, true},
        {"configuration of the parent folder",
         [](const Layout &l) {
             fs::remove(l.recording / "vio_config.yaml");
             // Would refuse the run, were it read.
             test::writeText(l.parent / "vio_config.yaml", "maxTrackedFeatures: -5\n");
         },
         nullptr, Expect::RUNS, "", nullptr, true},
        {"configuration that cannot be read",
         [](const Layout &l) {
             // A missing configuration is fine, as the case before shows, but a folder under its
             // name must be refused and not taken for a missing file.
             fs::remove(l.recording / "vio_config.yaml");
             fs::create_directory(l.recording / "vio_config.yaml");
         },
         nullptr, Expect::REFUSED, "vio_config.yaml is a folder, not a file"},
        // Paths that the recording chooses.
        {"AprilTag definitions outside",
         [](const Layout &l) {
             // The recording's path is dropped with a warning and the run goes on, while the
             // caller's map path in the same run still applies.
             test::addSetting(l.recording, "parameterSets: [april-tags]\naprilTagPath: " +
                                               quoted(l.outside / "tags.json"));
         },
         callerMap, Expect::RUNS, "Ignoring `aprilTagPath`", callerMapWritten},
        {"map loaded from outside",
         [](const Layout &l) {
             test::addSetting(l.recording, "useSlam: true\nfixedMap: true\nmapLoadPath: " +
                                               quoted(l.outside / "map-in.bin"));
         },
         callerMap, Expect::RUNS, "Ignoring `mapLoadPath`", callerMapWritten},
        {"VPS map outside",
         [](const Layout &l) {
             test::addSetting(l.recording, "vpsMapPath: " + quoted(l.outside / "vps.bin"));
         },
         nullptr, Expect::RUNS, "Ignoring `vpsMapPath`"},
    };
}

// The outside folder holds what a hostile recording would point at.
void fillOutside(const Layout &l) {
    // Must run before the case's mutation, which may remove or move the files copied here. They
    // are real copies, so a link that was followed would lead to usable data rather than to some
    // other error.
    fs::create_directories(l.outside);
    for (const char *name : {"data.bin", "data.bin.json", "calibration.json"}) {
        fs::copy_file(l.recording / name, l.outside / name);
    }
    test::writePngSequence((l.outside / "frames").string(), test::makeTestFrames(1, 128, 96, CV_8UC1));
    // The single frame is moved up and its folder removed, because the watch does not cover
    // subfolders.
    fs::rename(l.outside / "frames" / "00000000.png", l.outside / "frame.png");
    fs::remove_all(l.outside / "frames");
    // Opening one of these is enough to be reported, so their content does not matter.
    for (const char *name : {"media.mp4", "tags.json", "map-in.bin", "vps.bin"}) {
        test::writeText(l.outside / name, "x");
    }
}

// The parameter is an index into confinementCases().
class RecordingConfinement : public testing::TestWithParam<std::size_t> {};

TEST_P(RecordingConfinement, NothingOutsideIsReadOrWritten) {
    const std::vector<ConfinementCase> cases = confinementCases();
    // Refers into `cases`, which therefore has to live as long as the test body.
    const ConfinementCase &c = cases.at(GetParam());
    SCOPED_TRACE(c.name);
    test::TemporaryDirectory temporary;
    Layout l;
    l.parent = temporary.path() / "parent";
    l.recording = l.parent / "rec";
    l.outside = temporary.path() / "outside";
    l.scratch = temporary.path() / "scratch";
    fs::create_directories(l.parent);
    fs::create_directories(l.scratch);
    // Each case changes a copy, so the folder that smallRecording names stays as it was for the
    // others.
    fs::copy(test::smallRecording(test::SmallRecording::MONO), l.recording,
             fs::copy_options::recursive);
    fillOutside(l);
    c.mutate(l);
    std::vector<std::string> options;
    if (c.callerConfiguration) {
        test::writeText(l.scratch / "caller.yaml", c.callerConfiguration(l));
        options = {"--config", (l.scratch / "caller.yaml").string()};
    }

    // Set up after the last file the test itself writes, so what it reports comes from the run.
    const FolderWatch watch(c.watchParent ? l.parent : l.outside);
    const test::ReplayRun run = test::runReplayProgram(l.recording, l.scratch, options);
    std::vector<std::string> touched = watch.touched();
    // The recording folder itself lies in the parent.
    touched.erase(std::remove(touched.begin(), touched.end(), l.recording.filename().string()),
                  touched.end());

    const std::string &errors = run.result.errors;
    // These two end the test at once: a program that hung or crashed may have stopped before it
    // could touch anything, and the checks below would say little.
    ASSERT_FALSE(run.result.timedOut) << errors;
    ASSERT_EQ(run.result.signal, 0) << errors;
    // Applies to refused runs too: refusing after the outside file was opened is still a failure.
    EXPECT_TRUE(touched.empty()) << "touched outside: " << joined(touched) << "\n" << errors;
    EXPECT_NE(errors.find(c.text), std::string::npos) << "expected `" << c.text << "` in:\n" << errors;
    if (c.expect == Expect::REFUSED) {
        EXPECT_EQ(run.result.exitCode, 1) << errors;
    } else {
        EXPECT_EQ(run.result.exitCode, 0) << errors;
        // A run that exits with 0 but processes nothing would also leave the outside folder
        // untouched.
        EXPECT_GT(run.outputCount, 0u) << errors;
    }
    if (c.after) c.after(l);
}

// GoogleTest allows only letters, digits and underscores here and no duplicates, so case names
// must still differ once caseTestName has converted them.
std::string confinementCaseName(const testing::TestParamInfo<std::size_t> &info) {
    return test::caseTestName(confinementCases().at(info.param).name);
}

// The range excludes its end, so 14 cases give the indices 0 to 13 and a new case joins by itself.
// The `Cases/` prefix keeps this suite apart from the plain test below that shares its name.
INSTANTIATE_TEST_SUITE_P(Cases, RecordingConfinement,
                         testing::Range<std::size_t>(0, confinementCases().size()),
                         confinementCaseName);

// Encoder arguments come from the caller only: a recording's codec options,
// split into ffmpeg's arguments, could name further output files.
TEST(RecordingConfinement, RecordingChoosesNoEncoderArguments) {
    test::TemporaryDirectory temporary;
    const fs::path folder = temporary.path() / "rec";
    const fs::path outside = temporary.path() / "outside";
    const fs::path copy = temporary.path() / "copy";
    fs::create_directories(outside);
    fs::copy(test::smallRecording(test::SmallRecording::MONO), folder, fs::copy_options::recursive);
    // Split at the spaces, this would give ffmpeg the codec, leave to overwrite and a second
    // output file.
    test::addSetting(folder, "recordRawVideo: false\nvideoCodecOptions: \"ffv1 -y " +
                                 (outside / "written.mkv").string() + "\"");
    const FolderWatch watch(outside);

    // This replay runs inside the test process, so its warnings are taken from the test's own
    // stderr.
    testing::internal::CaptureStderr();
    {
        // The inner scope destroys the replay before the output and the files are checked, so
        // whatever it writes while shutting down is covered too.
        std::unique_ptr<tervalo::Replay> replay =
            tervalo::Replay::builder(folder.string(),
                                     tervalo::Vio::builder().setRecordingFolder(copy.string()))
                .build();
        replay->runReplay();
    }
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("Ignoring `videoCodecOptions`"), std::string::npos) << errors;
    EXPECT_TRUE(watch.touched().empty()) << errors;
    EXPECT_FALSE(fs::exists(outside / "written.mkv"));
    // The copy is recorded with the caller's (default) encoder.
    EXPECT_TRUE(fs::exists(copy / "data.mkv")) << errors;
}

} // namespace
