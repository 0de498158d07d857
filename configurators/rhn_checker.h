#ifndef QV_CONFIGURATORS_RHN_CHECKER_H
#define QV_CONFIGURATORS_RHN_CHECKER_H

// Whether the running system is a Red Hat system registered with the
// RedHat Network (up2date configured), and whether such a system is to be
// served through yum rather than up2date.
class RHNChecker {
public:
    // Decides the registration; never throws for a failed check.
    RHNChecker();

    bool isRegistered() const { return registered; }
    // Red Hat "el6" and later always, "el5" when USE_YUM is set.
    bool useYum() const;

    static const char* const systemIdFile;

private:
    bool registered;
};

#endif
