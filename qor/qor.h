// The whole public interface of the qor foundation library in one include.
#pragma once

#include "qor/DetailedException.h"
#include "qor/Exception.h"
#include "qor/Memory.h"
#include "qor/NumericCast.h"
#include "qor/SafeInteger.h"
#include "qor/StringBase.h"
#include "qor/Utf8ToWide.h"
#include "qor/WideToUtf8.h"
#include "qor/osdep/DurableClose.h"
#include "qor/osdep/IConv.h"
#include "qor/osdep/OSException.h"
#include "qor/osdep/SharedLibrary.h"
#include "qor/osdep/Sleep.h"
#include "qor/osdep/UserAccount.h"
#include "qor/osdep/path.h"
