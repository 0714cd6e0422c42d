# A user's ~/.R/Makevars with aggressive optimisation, to show that dravik's
# results do not depend on it.
CXXFLAGS = -O3 -march=native -ffast-math -funroll-loops
CXX17FLAGS = -O3 -march=native -ffast-math -funroll-loops
