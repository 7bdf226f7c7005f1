// cli.h - the whole kosched tools library (commands/, text/, output/,
// regfile/, history/, client/) in one include, for the host agent (host/).
//
// The tool is a client of the library's public interface (KoSched.h) and of the
// registry functions of kosched_registry.h; it knows nothing of the library's
// insides.
#pragma once

#include "KoSched.h"
#include "kosched_registry.h"
#include "kosched_window.h"

#include "commands/commands.h"
#include "client/client.h"
#include "commands/records.h"
#include "history/history.h"
#include "output/table.h"
#include "regfile/regfile.h"
#include "text/duration.h"
#include "text/escape.h"
#include "text/names.h"
#include "text/numbers.h"
#include "text/schedule.h"
#include "text/status.h"
#include "text/time.h"
