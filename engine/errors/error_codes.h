// Engine error codes: the high byte groups them by kind, the low byte numbers
// them within the kind. Texts and names live in error_catalogue.cpp.
#pragma once

#include <cstdint>

namespace zeprim {

// 0 is named ZEPRIM_NONE but has no catalogue text, so a raise with it reads "An unknown error
// occurred".
constexpr uint16_t ZEPRIM_NONE = 0;
// 8705 is 34 × 256 + 1: kind 34, number 1 within it; the codes up to 8711 share this kind.
constexpr uint16_t ZEPRIM_BOF = 8705;
constexpr uint16_t ZEPRIM_EOF = 8706;
constexpr uint16_t ZEPRIM_KEYORRECDELETED = 8708;
constexpr uint16_t ZEPRIM_NOCURRREC = 8709;
constexpr uint16_t ZEPRIM_RECNOTFOUND = 8710;
constexpr uint16_t ZEPRIM_ENDOFBLOB = 8711;
// 8961 is 35 × 256 + 1, the first code of the next kind.
constexpr uint16_t ZEPRIM_HEADERCORRUPT = 8961;
constexpr uint16_t ZEPRIM_FILECORRUPT = 8962;
constexpr uint16_t ZEPRIM_MEMOCORRUPT = 8963;
constexpr uint16_t ZEPRIM_INDEXCORRUPT = 8965;
// 9217 is 36 × 256 + 1, and 9218 is number 2 of the same kind.
constexpr uint16_t ZEPRIM_READERR = 9217;
constexpr uint16_t ZEPRIM_WRITEERR = 9218;
// 9477 is 37 × 256 + 5; the codes of this kind here run up to number 26 (9498).
constexpr uint16_t ZEPRIM_RECTOOBIG = 9477;
constexpr uint16_t ZEPRIM_TABLEFULL = 9479;
constexpr uint16_t ZEPRIM_DATABASEFULL = 9480;
constexpr uint16_t ZEPRIM_INTERNALLIMIT = 9482;
constexpr uint16_t ZEPRIM_INDEXLIMIT = 9487;
constexpr uint16_t ZEPRIM_FLDLIMIT = 9492;
constexpr uint16_t ZEPRIM_OPENBLOBLIMIT = 9494;
constexpr uint16_t ZEPRIM_BLOBLIMIT = 9498;
// 9729 is 38 × 256 + 1, the code of the "Duplicate key found" messages.
constexpr uint16_t ZEPRIM_KEYVIOL = 9729;
constexpr uint16_t ZEPRIM_MINVALERR = 9730;
constexpr uint16_t ZEPRIM_MAXVALERR = 9731;
constexpr uint16_t ZEPRIM_REQDERR = 9732;
// 9985 is 39 × 256 + 1; this kind continues up to 10038, which is number 54.
constexpr uint16_t ZEPRIM_OUTOFRANGE = 9985;
constexpr uint16_t ZEPRIM_PRIMARYKEYREDEFINE = 9993;
constexpr uint16_t ZEPRIM_INVALIDBLOBOFFSET = 9998;
constexpr uint16_t ZEPRIM_INVALIDFLDTYPE = 10000;
constexpr uint16_t ZEPRIM_INVALIDVCHKSTRUCT = 10006;
constexpr uint16_t ZEPRIM_INDEXNAMEREQUIRED = 10010;
constexpr uint16_t ZEPRIM_INVALIDPASSWORD = 10015;
constexpr uint16_t ZEPRIM_INVALIDINDEXNAME = 10022;
constexpr uint16_t ZEPRIM_INVALIDIDXDESC = 10023;
constexpr uint16_t ZEPRIM_INVALIDKEY = 10026;
constexpr uint16_t ZEPRIM_INDEXEXISTS = 10027;
constexpr uint16_t ZEPRIM_INVALIDBLOBLEN = 10029;
constexpr uint16_t ZEPRIM_INVALIDBLOBHANDLE = 10030;
constexpr uint16_t ZEPRIM_TABLEOPEN = 10031;
constexpr uint16_t ZEPRIM_INVALIDFIELDNAME = 10038;
// 10221 to 10230 are 39 × 256 + 237 to 246, still in the kind that began at 9985.
constexpr uint16_t ZEPRIM_LOCKREADLOCK = 10221;
constexpr uint16_t ZEPRIM_LOCKREADUNLOCK = 10222;
constexpr uint16_t ZEPRIM_LOCKWRITELOCK = 10223;
constexpr uint16_t ZEPRIM_LOCKWRITEUNLOCK = 10224;
constexpr uint16_t ZEPRIM_READLOCK = 10225;
constexpr uint16_t ZEPRIM_READUNLOCK = 10226;
constexpr uint16_t ZEPRIM_WRITELOCK = 10227;
constexpr uint16_t ZEPRIM_WRITEUNLOCK = 10228;
constexpr uint16_t ZEPRIM_TRANSLOCK = 10229;
constexpr uint16_t ZEPRIM_TRANSUNLOCK = 10230;
// 10241 is 40 × 256 + 1 and opens a new kind.
constexpr uint16_t ZEPRIM_LOCKED = 10241;
constexpr uint16_t ZEPRIM_UNLOCKFAILED = 10242;
constexpr uint16_t ZEPRIM_NEEDEXCLACCESS = 10253;
constexpr uint16_t ZEPRIM_RECLOCKFAILED = 10258;
constexpr uint16_t ZEPRIM_NOTSUFFTABLERIGHTS = 10498;
constexpr uint16_t ZEPRIM_NOTABLOB = 10753;
// 11010 to 11047 (43 × 256 + 2 to 39) are the codes that EngineCodeOfOSError returns; any errno it
// does not list becomes 11047.
constexpr uint16_t ZEPRIM_OSENOENT = 11010;
constexpr uint16_t ZEPRIM_OSEMFILE = 11012;
constexpr uint16_t ZEPRIM_OSEACCES = 11013;
constexpr uint16_t ZEPRIM_OSEBADF = 11014;
constexpr uint16_t ZEPRIM_OSENOMEM = 11016;
constexpr uint16_t ZEPRIM_OSENODEV = 11023;
constexpr uint16_t ZEPRIM_OSENOTSAM = 11025;
// GetEngineCode also gives 11047 for any exception that is not an engine error.
constexpr uint16_t ZEPRIM_OSUNKNOWN = 11047;
constexpr uint16_t ZEPRIM_OLDVERSION = 12035;
constexpr uint16_t ZEPRIM_BADSIGNATURE = 12036;
constexpr uint16_t ZEPRIM_SEARCHCOLREQD = 12292;
constexpr uint16_t ZEPRIM_TABLEEXISTS = 13060;
// 15001 is 58 × 256 + 153, and 15002 follows it in the same kind.
constexpr uint16_t ZEPRIM_COMPRESS = 15001;
constexpr uint16_t ZEPRIM_UNCOMPRESS = 15002;
// 15878 is 62 × 256 + 6.
constexpr uint16_t ZEPRIM_CANNOTLOADLDDRV = 15878;

// Codes of the SQL, remote access, filter, import/export and trigger parts;
// named here, their texts belong to those parts.
constexpr uint16_t ZEPRIM_NOSUCHFILTER = 10050;
// 10050 and 10051 fall in kind 39 with the field and index codes above, as numbers 66 and 67.
constexpr uint16_t ZEPRIM_INVALIDFILTER = 10051;
// 11276 to 11314 all belong to kind 44 (numbers 12 to 50); GetErrorName of 11284 gives its name,
// but GetErrorText gives only the unknown text.
constexpr uint16_t ZEPRIM_REMOTECOMMLOST = 11276;
constexpr uint16_t ZEPRIM_REMOTEENCRYPTREQ = 11277;
constexpr uint16_t ZEPRIM_REMOTEUNKNOWN = 11279;
constexpr uint16_t ZEPRIM_REMOTECONNECT = 11280;
constexpr uint16_t ZEPRIM_REMOTENOLOGIN = 11281;
constexpr uint16_t ZEPRIM_REMOTEMAXCONNECT = 11282;
constexpr uint16_t ZEPRIM_REMOTEADDRESSBLOCK = 11283;
constexpr uint16_t ZEPRIM_REMOTECALLBACK = 11284;
constexpr uint16_t ZEPRIM_REMOTECALLBACKERR = 11285;
constexpr uint16_t ZEPRIM_REMOTEVERSION = 11286;
constexpr uint16_t ZEPRIM_REMOTEINVLOGIN = 11287;
constexpr uint16_t ZEPRIM_REMOTENOTAUTH = 11288;
constexpr uint16_t ZEPRIM_REMOTENOTADMIN = 11289;
constexpr uint16_t ZEPRIM_REMOTEINVUSER = 11290;
constexpr uint16_t ZEPRIM_REMOTENOUSER = 11291;
constexpr uint16_t ZEPRIM_REMOTEDUPUSER = 11292;
constexpr uint16_t ZEPRIM_REMOTEINVDB = 11293;
constexpr uint16_t ZEPRIM_REMOTENODB = 11294;
constexpr uint16_t ZEPRIM_REMOTEDUPDB = 11295;
constexpr uint16_t ZEPRIM_REMOTEINVDBUSER = 11296;
constexpr uint16_t ZEPRIM_REMOTENODBUSER = 11297;
constexpr uint16_t ZEPRIM_REMOTEDUPDBUSER = 11298;
constexpr uint16_t ZEPRIM_REMOTEINVREQUEST = 11308;
constexpr uint16_t ZEPRIM_IMPORTERROR = 11309;
constexpr uint16_t ZEPRIM_EXPORTERROR = 11310;
constexpr uint16_t ZEPRIM_LOADSTREAMERROR = 11312;
constexpr uint16_t ZEPRIM_SAVESTREAMERROR = 11313;
constexpr uint16_t ZEPRIM_TRIGGERERROR = 11314;
// 11949 and 11950 are 46 × 256 + 173 and 174.
constexpr uint16_t ZEPRIM_SQLPARSE = 11949;
constexpr uint16_t ZEPRIM_SQLEXEC = 11950;

}  // namespace zeprim
