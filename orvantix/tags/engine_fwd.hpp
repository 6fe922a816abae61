#pragma once
// Names of the tag engine for those who only pass engines, tags and
// variables around; orvantix/tags/engine.hpp for those who call into it.
#include <memory>

namespace ox::tags {

class TagEngine;
class TagError;
class DerivedTags;
class DeviceIoPort;
class DerivedPort;
class RemotePort;
class VariableRegistry;
class TagDict;
template <class V>
class PathDict;
struct Tag;
struct Variable;
struct VariableKey;
struct VariableKeyHash;
struct ReadResult;
struct LoopClock;
using TagPtr = std::shared_ptr<Tag>;
using VariablePtr = std::shared_ptr<Variable>;

}  // namespace ox::tags
