#pragma once
// The EtherNet/IP family: device settings and tag names, the tag-list model
// and type mapping, our Logix CIP client with its read-request cache, and
// the driver.
#include "drivers/ethernetip/config.hpp"
#include "drivers/ethernetip/driver.hpp"
#include "drivers/ethernetip/fast_logix.hpp"
#include "drivers/ethernetip/kinds.hpp"
#include "drivers/ethernetip/logix_client.hpp"
#include "drivers/ethernetip/tag_list.hpp"
