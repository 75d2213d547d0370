// What a group's data out needs of its group: what every sending part needs
// (IGroupSendingPartOwner) and nothing more. Group implements it; data-out
// tests use a double.
//
// Called on "engineMainQ" only.
#pragma once

#include "engine/groups/IGroupSendingPartOwner.h"

class IGroupDataOutOwner : public IGroupSendingPartOwner {};
