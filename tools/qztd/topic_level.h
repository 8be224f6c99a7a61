// Names that become one level of an MQTT topic (qzt/<site>/records/<device>):
// the rule `qztd check` applies to device names, whether or not [mqtt] is
// configured, so that switching MQTT on later never meets a name the broker
// refuses.
#ifndef QZT_TOOLS_QZTD_TOPIC_LEVEL_H
#define QZT_TOOLS_QZTD_TOPIC_LEVEL_H

#include <string>

namespace qztd {

// "" when `name` can be one topic level; otherwise why not: a wildcard
// ('#', '+'), a level separator ('/'), a control character, a Unicode
// noncharacter or text that is not UTF-8.
std::string topicLevelProblem(const std::string& name);

}  // namespace qztd

#endif  // QZT_TOOLS_QZTD_TOPIC_LEVEL_H
