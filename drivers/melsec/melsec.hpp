#pragma once
// What the rest of the server uses of the MELSEC driver.
#include "drivers/melsec/address.hpp"
#include "drivers/melsec/config.hpp"
#include "drivers/melsec/driver.hpp"
#include "drivers/melsec/planner.hpp"
