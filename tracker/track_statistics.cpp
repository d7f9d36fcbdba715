/*
 * Turns track starts and ends into motion sums per grid cell. A start waits in a map under the
 * track's id until the track is finished or forgotten; finishing adds the motion to the all-time
 * sums at once and queues a record, and a report sums the records still inside the recent window.
 * Trimming looks only at the front of the queue, so finish times must not run backwards.
 */
#include "tracker/track_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <stdexcept>
#include <string>

namespace tracker {
namespace {

constexpr int CELLS_ALONG_LONG_SIDE = 15;

struct TrackStart {
    double time;
    double x;
    double y;
};

// Holds cell indices instead of pixels; they stay valid because the grid is fixed at construction.
struct FinishedTrack {
    double time;
    double motion;
    int startColumn, startRow;
    int endColumn, endRow;
};

class TrackStatisticsImplementation : public TrackStatistics {
public:
    TrackStatisticsImplementation(int width, int height) {
        if (width <= 0 || height <= 0) {
            throw std::invalid_argument("Track statistics need a positive image size, got " +
                                        std::to_string(width) + "x" + std::to_string(height) + ".");
        }
        const double w = width, h = height;
        // At least one cell per side, so that very narrow images still have a grid to clamp into.
        if (w >= h) {
            // The short side gets a whole number of cells, as close to square as rounding allows.
            // For 640x480 a cell is 42.67 wide, 480 / 42.67 = 11.25 rounds to 11 rows, and the
            // height becomes 480 / 11 = 43.64.
            cellWidth = w / CELLS_ALONG_LONG_SIDE;
            rows = std::max(1, static_cast<int>(std::round(h / cellWidth)));
            cellHeight = h / rows;
            columns = CELLS_ALONG_LONG_SIDE;
        } else {
            cellHeight = h / CELLS_ALONG_LONG_SIDE;
            columns = std::max(1, static_cast<int>(std::round(w / cellHeight)));
            cellWidth = w / columns;
            rows = CELLS_ALONG_LONG_SIDE;
        }
        const std::size_t cells = static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns);
        allStarts.assign(cells, 0.0);
        allEnds.assign(cells, 0.0);
        recentStarts.assign(cells, 0.0);
        recentEnds.assign(cells, 0.0);
    }

    void addTrack(double time, const Feature &track) override {
        trackStarts.emplace(track.id, TrackStart{time, track.pixel.x, track.pixel.y});
    }

    void finishTrack(double time, const Feature &track) override {
        // Refers into the map, so the entry may be erased only after the last use of `start`
        // below. An unknown id throws here, before any sum has changed.
        const TrackStart &start = trackStarts.at(track.id);
        const double dx = static_cast<double>(track.pixel.x) - start.x;
        const double dy = static_cast<double>(track.pixel.y) - start.y;
        // The inner root is the pixel distance, the outer one damps long tracks: dx = 60 and dy =
        // 80 give a distance of 100 and a motion of 10.
        const double motion = std::sqrt(std::sqrt(dx * dx + dy * dy));

        FinishedTrack finished;
        finished.time = time;
        finished.motion = motion;
        finished.startColumn = cellIndex(start.x, cellWidth, columns);
        finished.startRow = cellIndex(start.y, cellHeight, rows);
        finished.endColumn = cellIndex(track.pixel.x, cellWidth, columns);
        finished.endRow = cellIndex(track.pixel.y, cellHeight, rows);
        allStarts[offset(finished.startRow, finished.startColumn)] += motion;
        allEnds[offset(finished.endRow, finished.endColumn)] += motion;

        finishedTracks.push_back(finished);
        trackStarts.erase(track.id);
        // Trimmed here as well, so the list stays bounded when nobody asks for reports.
        dropOlderThanWindow(time);
    }

    void forgetTrack(const Feature &track) override { trackStarts.erase(track.id); }

    std::size_t openTrackCount() const override { return trackStarts.size(); }

    std::unique_ptr<TrackStatisticsReport> report(double time) override {
        dropOlderThanWindow(time);
        // Summed afresh from the queue instead of subtracting expired records, so no rounding
        // error builds up in the recent sums.
        std::fill(recentStarts.begin(), recentStarts.end(), 0.0);
        std::fill(recentEnds.begin(), recentEnds.end(), 0.0);
        for (const FinishedTrack &entry : finishedTracks) {
            recentStarts[offset(entry.startRow, entry.startColumn)] += entry.motion;
            recentEnds[offset(entry.endRow, entry.endColumn)] += entry.motion;
        }
        auto result = std::make_unique<TrackStatisticsReport>();
        result->cellWidth = cellWidth;
        result->cellHeight = cellHeight;
        result->allStarts = makeGrid(allStarts);
        result->allEnds = makeGrid(allEnds);
        result->recentStarts = makeGrid(recentStarts);
        result->recentEnds = makeGrid(recentEnds);
        return result;
    }

private:
    // Truncated toward zero, then clamped into the grid (tracks may have
    // flowed outside the image).
    static int cellIndex(double coordinate, double cellSize, int count) {
        const double cell = coordinate / cellSize;
        // Negated so that NaN lands in cell 0 together with negative values. Both bounds are
        // tested before the cast, because converting a double that does not fit an int is
        // undefined.
        if (!(cell >= 0.0)) return 0;
        if (cell >= count) return count - 1;
        return static_cast<int>(cell);
    }

    std::size_t offset(int row, int column) const {
        // Must stay the same layout as Grid::at() in the report, since makeGrid() copies the
        // values unchanged.
        return static_cast<std::size_t>(column) * static_cast<std::size_t>(rows) +
               static_cast<std::size_t>(row);
    }

    TrackStatisticsReport::Grid makeGrid(const std::vector<double> &values) const {
        TrackStatisticsReport::Grid grid;
        grid.values = values;
        grid.rows = rows;
        grid.columns = columns;
        return grid;
    }

    void dropOlderThanWindow(double time) {
        const double oldest = time - RECENT_SECONDS;
        // A record exactly as old as the window is dropped: at time 20 the limit is 5, so one
        // finished at 5.0 goes and one at 5.1 stays.
        while (!finishedTracks.empty() && !(finishedTracks.front().time > oldest)) {
            finishedTracks.pop_front();
        }
    }

    double cellWidth = 0.0;
    double cellHeight = 0.0;
    int rows = 0;
    int columns = 0;
    std::map<int, TrackStart> trackStarts;
    std::deque<FinishedTrack> finishedTracks;
    // Running sums since construction, never trimmed; the two recent vectors below are rebuilt by
    // each report.
    std::vector<double> allStarts;
    std::vector<double> allEnds;
    std::vector<double> recentStarts;
    std::vector<double> recentEnds;
};

} // namespace

std::unique_ptr<TrackStatistics> TrackStatistics::create(int width, int height) {
    return std::make_unique<TrackStatisticsImplementation>(width, height);
}

} // namespace tracker
