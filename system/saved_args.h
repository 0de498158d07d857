#ifndef QV_SYSTEM_SAVED_ARGS_H
#define QV_SYSTEM_SAVED_ARGS_H

// The command line as main received it, saved before anything else runs.
// The settings record is built from it and the re-execution command line
// is rebuilt from it; neither ever changes it.
inline int saved_argc = 0;
inline char** saved_argv = nullptr;

inline void save_arguments(int argc, char** argv) {
    saved_argc = argc;
    saved_argv = argv;
}

#endif
