// The JSON documents of namespace ConfigurationObjects: policy, identity,
// groups, bridges, requests, descriptors and reports, one family per header.
#pragma once

#include "shared/config/Bridge.h"
#include "shared/config/CertStoreDocument.h"
#include "shared/config/CertificateDescriptors.h"
#include "shared/config/ConfigurationObjectBase.h"
#include "shared/config/Discovered.h"
#include "shared/config/EnginePolicyInternals.h"
#include "shared/config/Identity.h"
#include "shared/config/NetworkDevices.h"
#include "shared/config/NetworkValues.h"
#include "shared/config/Requests.h"
#include "shared/config/RtpMapAndModules.h"
#include "shared/config/RtpProfile.h"
#include "shared/config/SecurityCertificate.h"
#include "shared/config/SecurityDocuments.h"
#include "shared/config/Tls.h"
#include "shared/config/Group.h"
