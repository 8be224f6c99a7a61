// Registers the gateway as a part of qztd (see ../parts.h): the check of
// [http], [mqtt] and [[board]], and the gateway started beside the collector.
#ifndef QZT_TOOLS_QZTD_GATEWAY_PART_H
#define QZT_TOOLS_QZTD_GATEWAY_PART_H

namespace qztgw {

void registerGatewayPart();

}  // namespace qztgw

#endif  // QZT_TOOLS_QZTD_GATEWAY_PART_H
