#ifndef TERVALO_TRACKER_TRACK_STATISTICS_HPP
#define TERVALO_TRACKER_TRACK_STATISTICS_HPP

// Where in the image tracks live and how far they travel: a coarse grid of at
// most 15 cells along the image's longer side collects, per finished track, a
// motion value (square root of the pixel distance between its first and last
// position) at its start cell and at its end cell, all-time and over the last
// 15 seconds. Owned by the tracker driver and called only from its thread.

#include <cstddef>
#include <memory>
#include <vector>

#include "tracker/feature.hpp"

namespace tracker {

struct TrackStatisticsReport {
    struct Grid {
        // Cell (row, column) at column * rows + row.
        std::vector<double> values;
        int rows = 0;
        int columns = 0;
        double at(int row, int column) const { return values[column * rows + row]; }
    };
    double cellWidth = 0.0;
    double cellHeight = 0.0;
    Grid allStarts;
    Grid allEnds;
    Grid recentStarts;
    Grid recentEnds;
};

class TrackStatistics {
public:
    // Length of the recent window, seconds.
    static constexpr double RECENT_SECONDS = 15.0;

    // Image size in pixels; a non-positive size throws std::invalid_argument.
    static std::unique_ptr<TrackStatistics> create(int width, int height);

    virtual ~TrackStatistics() = default;
    // Remembers the track's start; an id already known keeps its first start.
    virtual void addTrack(double time, const Feature &track) = 0;
    // Books the track as finished at its current pixel and forgets its id.
    // Pixels outside the image count in the nearest border cell. An id that
    // was never added throws std::out_of_range.
    virtual void finishTrack(double time, const Feature &track) = 0;
    // Forgets the track's start without booking it (thinned or removed
    // tracks); an unknown id is ignored.
    virtual void forgetTrack(const Feature &track) = 0;
    // Tracks added and neither finished nor forgotten.
    virtual std::size_t openTrackCount() const = 0;
    virtual std::unique_ptr<TrackStatisticsReport> report(double time) = 0;
};

} // namespace tracker

#endif
