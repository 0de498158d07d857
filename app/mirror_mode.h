#ifndef QV_APP_MIRROR_MODE_H
#define QV_APP_MIRROR_MODE_H

// The mirror work mode: copies the builds the options name (--mirror-os,
// each with its release) from the remote update source (--source) into the
// target directory (--target). Failures pass out as exceptions that also
// say what the target holds then.
void mirror_mode();

#endif
