// The program's format registry: every built-in loader in probing order (a file two loaders accept goes to
// the earlier one).
#include "core/FormatRegistry.h"
#include "core/Module.h"
#include "loaders/FarLoader.h"
#include "loaders/Loader669.h"
#include "loaders/ModLoader.h"
#include "loaders/S3mLoader.h"
#include "loaders/XmLoader.h"

namespace tarnwick {

namespace {
FormatRegistry buildStandardRegistry() {
    FormatRegistry registry;
    // Rows in probing order: 669, AMF, AMSv1, AMSv2, CBA, DSM, DSm, FAR, GDM, IMF, MDL, MOD, MTM, MXM, OKT,
    // PLM, PSMv1, PSMv2, PTM, S3M, STM, UNI, XM. Each loader adds its row here, in its place.
    static const Loader669 loader669;
    registry.add(&loader669, Type669);
    static const FarLoader farLoader;
    registry.add(&farLoader, TypeFAR);
    static const ModLoader modLoader;
    registry.add(&modLoader, TypeMOD);
    static const S3mLoader s3mLoader;
    registry.add(&s3mLoader, TypeS3M);
    static const XmLoader xmLoader;
    registry.add(&xmLoader, TypeXM);
    return registry;
}
} // namespace

const FormatRegistry& standardFormatRegistry() {
    static const FormatRegistry registry = buildStandardRegistry();
    return registry;
}

// Loading with the built-in formats lives beside the table, so the core library needs no loader.
int Module::load(const std::string& path, bool detect) {
    return load(path, detect, standardFormatRegistry());
}

} // namespace tarnwick
