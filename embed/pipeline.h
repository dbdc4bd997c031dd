// The embedding pipeline: chunk works and their vectors, incremental embedding and its entry
// points, the full rebuild with its re-embed policy, and the planes it writes.
#pragma once

#include "embed/pipeline_incremental.h"
#include "embed/pipeline_planes.h"
#include "embed/pipeline_rebuild.h"
#include "embed/pipeline_stream.h"
#include "embed/pipeline_works.h"
#include "embed/plane_lock.h"
#include "embed/plane_sources.h"
