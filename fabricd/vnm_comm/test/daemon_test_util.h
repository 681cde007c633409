// Helpers of the daemon's start-up and task tests.
#pragma once

#include "qvtest/testsupport.h"

using qvtest::slurp;
