#include "support/signal_source.h"
