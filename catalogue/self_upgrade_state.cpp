/*
 * Adapts the catalogue to the argument builder of the self-upgrade: a visitor passes over the
 * whole tree and forwards the product id and release id of each selected release to a callback.
 * The adapter and its visitor hold only references, so both live no longer than the call that
 * creates them.
 */
#include "catalogue/self_upgrade_state.h"

#include "catalogue/build_manager.h"
#include "catalogue/product.h"
#include "catalogue/release.h"

namespace SelfUpgrade {

namespace {

// The selected releases of a catalogue, walked in catalogue order.
class CatalogueSelection : public SelectedReleases {
public:
    explicit CatalogueSelection(const BuildManager& manager) : manager_(manager) {}

    void walk(const std::function<void(const std::string&, const std::string&)>& release) const override {
        class V : public BuildManager::Visitor {
        public:
            explicit V(const std::function<void(const std::string&, const std::string&)>& release)
                : release_(release) {}
            // Releases that are not selected are passed over here, so the callback never sees
            // them.
            void visitRelease(boost::shared_ptr<Release> r) override {
                if (r->selected) release_(r->prod()->id, r->id);
            }
            void visitAddon(const Addon*) override {}
            void visitBuild(const Build*) override {}

        private:
            const std::function<void(const std::string&, const std::string&)>& release_;
        } visitor(release);
        manager_.accept(visitor);
    }

private:
    const BuildManager& manager_;
};

} // namespace

char** get_arguments_with_state(const char* mode, const SourceUrl& source, const std::string& target,
                                const Downloader::Proxy& proxy, checked_autoclean_pointer<BuildManager>& catalogue) {
    // The cast gives the null its type, so the call resolves to the overload that takes a
    // SelectedReleases pointer.
    if (!catalogue) return get_arguments_with_state(mode, source, target, proxy, static_cast<SelectedReleases*>(nullptr));
    const CatalogueSelection selection(*catalogue);
    return get_arguments_with_state(mode, source, target, proxy, &selection);
}

} // namespace SelfUpgrade
