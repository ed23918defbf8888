#include "families_json.h"

namespace corvane::tool {

namespace {

void add_load(yyjson_mut_doc *doc, yyjson_mut_val *obj, const corvane_ext *handle) {
    corvane_ext_load load{};
    if (corvane_ext_get_load(handle, &load, sizeof load) != 0) return;
    if (load.present & CORVANE_EXT_LOAD_AVERAGES) {
        yyjson_mut_obj_add_real(doc, obj, "load1", load.load1);
        yyjson_mut_obj_add_real(doc, obj, "load5", load.load5);
        yyjson_mut_obj_add_real(doc, obj, "load15", load.load15);
    }
    if (load.present & CORVANE_EXT_LOAD_TASKS) {
        yyjson_mut_obj_add_uint(doc, obj, "runnable", load.runnable);
        yyjson_mut_obj_add_uint(doc, obj, "tasks", load.tasks);
    }
    if (load.present & CORVANE_EXT_LOAD_NEWEST_PID)
        yyjson_mut_obj_add_uint(doc, obj, "newest_pid", load.newest_pid);
}

struct family_json {
    corvane_ext_family family;
    const char *key;
    void (*add)(yyjson_mut_doc *, yyjson_mut_val *, const corvane_ext *);
};

constexpr family_json family_writers[] = {
    {CORVANE_EXT_FAMILY_LOAD, "load", add_load},
};

const char *status_text(corvane_ext_status status) {
    switch (status) {
    case CORVANE_EXT_READ: return "read";
    case CORVANE_EXT_UNREADABLE: return "unreadable";
    case CORVANE_EXT_UNSUPPORTED: return "unsupported";
    case CORVANE_EXT_NOT_ASKED: break;
    }
    return "not asked";
}

} // namespace

void add_families_json(yyjson_mut_doc *doc, yyjson_mut_val *root, const corvane_ext *handle) {
    yyjson_mut_val *section = yyjson_mut_obj(doc);
    for (const family_json &f : family_writers) {
        const corvane_ext_status status = corvane_ext_family_status(handle, f.family);
        if (status == CORVANE_EXT_NOT_ASKED) continue;
        yyjson_mut_val *record = yyjson_mut_obj(doc);
        yyjson_mut_obj_add_str(doc, record, "status", status_text(status));
        if (status == CORVANE_EXT_READ) f.add(doc, record, handle);
        else yyjson_mut_obj_add_strcpy(doc, record, "error", corvane_ext_family_error(handle, f.family));
        yyjson_mut_obj_add_val(doc, section, f.key, record);
    }
    yyjson_mut_obj_add_val(doc, root, "families", section);
}

} // namespace corvane::tool
