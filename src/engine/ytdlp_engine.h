#pragma once

#include "engine/media_engine.h"

// The media engine over the yt-dlp command.
MediaEngineFactory ytdlp_engine_factory();
