// The transfer protocol's messages and codecs, all in one include.
#pragma once

#include "protocol/crc32.h"
#include "protocol/file_stream.h"
#include "protocol/manifest.h"
#include "protocol/peer_error.h"
#include "protocol/primitives.h"
#include "protocol/small_files.h"
#include "protocol/types.h"
