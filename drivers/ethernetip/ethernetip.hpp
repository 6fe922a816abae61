#pragma once
// The EtherNet/IP family: device settings and tag names, the tag-list model
// and type mapping, and our Logix CIP client with its read-request cache.
#include "drivers/ethernetip/config.hpp"
#include "drivers/ethernetip/fast_logix.hpp"
#include "drivers/ethernetip/kinds.hpp"
#include "drivers/ethernetip/logix_client.hpp"
#include "drivers/ethernetip/tag_list.hpp"
