# A user's ~/.R/Makevars with aggressive optimisation, to show that dravik's
# results do not depend on it.  The link flags matter too: with -ffast-math
# or -Ofast on the link line the compiler driver adds crtfastmath.o, whose
# start-up code would switch on flush-to-zero for the whole R session unless
# the package's own link flags cancel it.
CXXFLAGS = -O3 -march=native -ffast-math -funroll-loops
CXX17FLAGS = -O3 -march=native -ffast-math -funroll-loops
LDFLAGS = -Ofast -ffast-math -funsafe-math-optimizations -march=native
