// Shared helpers of every module: the error value, the console and the standard logger, settings,
// text quoting and URL encoding, the JSON writer, file system helpers, writing files whole, the
// HTTP client, the frame of background tasks and their lanes.
#pragma once

#include "base/background.h"
#include "base/console.h"
#include "base/error.h"
#include "base/file_write.h"
#include "base/fs.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/settings.h"
#include "base/task.h"
#include "base/text.h"
