#pragma once

#include "db/error.h"

namespace korvaden {

// The copy was asked to stop (a signal, the console closing) and did: what
// was sent was settled, nothing new was sent. Its message is "interrupted".
class InterruptedError : public Error {
public:
    KORVADEN_FORCE_INLINE InterruptedError() : Error("interrupted") {}
};

}  // namespace korvaden
