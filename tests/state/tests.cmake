# Tests of this module are registered here.
