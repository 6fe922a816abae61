#pragma once
// The S7 driver: S7_TYPES, Area, S7Address, normalize_type, parse_address,
// orvantix_type (address); MODELS, S7_DRIVER, S7DeviceConfig, S7Tag
// (config); S7Driver and available (driver).
#include "drivers/s7/address.hpp"
#include "drivers/s7/codec.hpp"
#include "drivers/s7/config.hpp"
#include "drivers/s7/driver.hpp"
