/*
 * Reports each change of the asked state to the hook that Downloader::asking held at the start, so
 * start and end reach the same hook.
 */
#include "installers/apt_sources.h"

#include "sources/downloader.h"

void AptSourceAsked::ask(bool asked) {
    if (asked == (told_ != nullptr)) return;
    if (asked) {
        told_ = Downloader::asking;
        if (told_) told_(true);
        return;
    }
    void (*const told)(bool) = told_;
    told_ = nullptr;
    told(false);
}
