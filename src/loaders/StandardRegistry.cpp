// The program's format registry: every built-in loader in probing order (a file two loaders accept goes to
// the earlier one).
#include "loaders/StandardRegistry.h"

#include "core/FormatRegistry.h"
#include "core/Module.h"
#include "loaders/AmfLoader.h"
#include "loaders/AmsLoaders.h"
#include "loaders/CbaLoader.h"
#include "loaders/DsmLoaders.h"
#include "loaders/FarLoader.h"
#include "loaders/GdmLoader.h"
#include "loaders/ImfLoader.h"
#include "loaders/Loader669.h"
#include "loaders/MdlLoader.h"
#include "loaders/ModLoader.h"
#include "loaders/MtmLoader.h"
#include "loaders/MxmLoader.h"
#include "loaders/OktLoader.h"
#include "loaders/PlmLoader.h"
#include "loaders/PsmLoaders.h"
#include "loaders/PtmLoader.h"
#include "loaders/S3mLoader.h"
#include "loaders/StmLoader.h"
#include "loaders/UniLoader.h"
#include "loaders/XmLoader.h"

namespace tarnwick {

namespace {
// Each loader is a function-local static, so the pointers handed to add stay valid after this
// function returns and for the rest of the program, and each loader is constructed only once.
FormatRegistry buildStandardRegistry() {
    static const Loader669 loader669;
    static const AmfLoader amfLoader;
    static const AmsExtremeLoader amsExtremeLoader;
    static const AmsVelvetLoader amsVelvetLoader;
    static const CbaLoader cbaLoader;
    static const DsmLoader dsmLoader;
    static const DynamicDsmLoader dynamicDsmLoader;
    static const FarLoader farLoader;
    static const GdmLoader gdmLoader;
    static const ImfLoader imfLoader;
    static const MdlLoader mdlLoader;
    static const ModLoader modLoader;
    static const MtmLoader mtmLoader;
    static const MxmLoader mxmLoader;
    static const OktLoader oktLoader;
    static const PlmLoader plmLoader;
    static const PsmOldLoader psmOldLoader;
    static const PsmNewLoader psmNewLoader;
    static const PtmLoader ptmLoader;
    static const S3mLoader s3mLoader;
    static const StmLoader stmLoader;
    static const UniLoader uniLoader;
    static const XmLoader xmLoader;

    FormatRegistry registry;
    // Moving a line here changes which loader wins a file that two loaders accept; AMS and PSM
    // each register two loaders under one type, while DSM and DSm stay distinct types.
    registry.add(&loader669, Type669);
    registry.add(&amfLoader, TypeAMF);
    registry.add(&amsExtremeLoader, TypeAMS);
    registry.add(&amsVelvetLoader, TypeAMS);
    registry.add(&cbaLoader, TypeCBA);
    registry.add(&dsmLoader, TypeDSM);
    registry.add(&dynamicDsmLoader, TypeDSm);
    registry.add(&farLoader, TypeFAR);
    registry.add(&gdmLoader, TypeGDM);
    registry.add(&imfLoader, TypeIMF);
    registry.add(&mdlLoader, TypeMDL);
    registry.add(&modLoader, TypeMOD);
    registry.add(&mtmLoader, TypeMTM);
    registry.add(&mxmLoader, TypeMXM);
    registry.add(&oktLoader, TypeOKT);
    registry.add(&plmLoader, TypePLM);
    registry.add(&psmOldLoader, TypePSM);
    registry.add(&psmNewLoader, TypePSM);
    registry.add(&ptmLoader, TypePTM);
    registry.add(&s3mLoader, TypeS3M);
    registry.add(&stmLoader, TypeSTM);
    registry.add(&uniLoader, TypeUNI);
    registry.add(&xmLoader, TypeXM);
    // Returned by value; the only caller keeps the result in a static, so this body runs once per
    // program.
    return registry;
}
} // namespace

const FormatRegistry& standardFormatRegistry() {
    // A function-local static is initialised once, even when first calls come from several threads
    // at the same time, so every caller shares one registry and the returned reference never
    // dangles.
    static const FormatRegistry registry = buildStandardRegistry();
    return registry;
}

// Loading with the built-in formats lives beside the table, so the core library needs no loader.
int loadStandardModule(std::span<const std::uint8_t> bytes, Module& module, FormatMatch* match) {
    // Identification and the load both run in Module::loadBytes against the shared table; match
    // passes through unchanged and may be null.
    return module.loadBytes(bytes, true, standardFormatRegistry(), match);
}

// The same path as the byte overload, but Module::load reads the file first; the -8 for unreadable
// or empty files comes from there.
int loadStandardModule(const std::string& path, Module& module, FormatMatch* match) {
    return module.load(path, true, standardFormatRegistry(), match);
}

} // namespace tarnwick
