#pragma once
// Streams of the platform: interfaces and output operators, file streams, the console streams
// stl::cout and stl::cin, stl::endl and stl::string::StringStream.

#include "stl/stream/console.h"
#include "stl/stream/fstream.h"
#include "stl/stream/stream_base.h"
#include "stl/stream/string_stream.h"
