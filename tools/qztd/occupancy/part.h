// Registers the occupancy of zones as a part of qztd (see ../parts.h): the
// check of [[zone]] and the lane keys of [[device]], and the service that
// serves the counts, corrects and resets them and drives the zones' boards.
#ifndef QZT_TOOLS_QZTD_OCCUPANCY_PART_H
#define QZT_TOOLS_QZTD_OCCUPANCY_PART_H

namespace qztocc {

// Call before the gateway's registration: the zone routes must be known
// before the gateway starts serving.
void registerOccupancyPart();

}  // namespace qztocc

#endif  // QZT_TOOLS_QZTD_OCCUPANCY_PART_H
