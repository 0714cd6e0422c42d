# ~/.R/Makevars for a dravik.so instrumented with AddressSanitizer and
# UndefinedBehaviorSanitizer (GCC).  R itself is not instrumented, so the
# runtimes are preloaded when R starts; see dev/test.
CXXFLAGS = -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all
CXX17FLAGS = -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all
LDFLAGS = -fsanitize=address,undefined
