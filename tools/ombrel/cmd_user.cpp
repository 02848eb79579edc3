// ombrel user …, group …, gpo …, session …

#include <algorithm>
#include <iostream>
#include <map>
#include <optional>
#include <memory>

#include "directory/gpo.h"
#include "directory/group.h"
#include "directory/hash.h"
#include "directory/user.h"
#include "krb5/user_password.h"
#include "ombrel/cli.h"
#include "session/session_data.h"
#include "store/image_format.h"

namespace ombrel::cli {

namespace {

// Maps the registered Kerberos encryption type numbers to their standard names. An unlisted number
// is still shown, so 23 prints as "enctype 23".
std::string enctypeName(std::int32_t etype) {
    switch (etype) {
        case 17: return "aes128-cts-hmac-sha1-96";
        case 18: return "aes256-cts-hmac-sha1-96";
        case 19: return "aes128-cts-hmac-sha256-128";
        case 20: return "aes256-cts-hmac-sha384-192";
        default: return "enctype " + std::to_string(etype);
    }
}

// One line on the user's Kerberos key; never the key itself.
std::string keyDescription(UserData& u) {
    const UserKeyInfo info = UserPassword::describe(u);
    std::string line;
    // There is no default case: a kind added to UserKeyKind without a case here would leave the
    // description empty.
    switch (info.kind) {
        case UserKeyKind::None: line = "none (no password set)"; break;
        case UserKeyKind::StoredKey: line = "stored key (krbkey set by hand)"; break;
        case UserKeyKind::Standard:
            line = "standard (stock Kerberos clients use the plain password):";
            // The first name follows the colon after a space and later ones after a comma, so
            // types 17 and 18 print as "...: aes128-cts-hmac-sha1-96, aes256-cts-hmac-sha1-96".
            for (std::size_t i = 0; i < info.enctypes.size(); ++i)
                line += (i ? ", " : " ") + enctypeName(info.enctypes[i]);
            break;
        case UserKeyKind::Digest:
            line = "digest-derived (stock Kerberos clients need the SHA-512 hex digest; 'ombrel kinit' takes the "
                   "password; setting the password again makes standard keys)";
            break;
    }
    // Tested apart from the kind, so the warning can follow whichever description was chosen
    // above.
    if (info.staleStandardKeys) line += "; stored standard keys are stale (made for an earlier password)";
    return line;
}

// Loads the user's record just to read its name, so listing users costs one read per id. It has
// the signature that sortedNames expects of its nameOf argument, as groupName has.
std::string userName(AuthBackend& db, const uuid::uuid& id) {
    UserData u(id);
    unsigned long position = 280;
    User::info(db, u, position);
    return u.getUsername();
}

std::string groupName(AuthBackend& db, const uuid::uuid& id) {
    GroupData g(id);
    unsigned long position = 280;
    Group::info(db, g, position);
    return g.getName();
}

// How a member or allowed-list entry is shown: the object's name, or the id
// marked as removed when the object is gone (lists keep ids of objects
// removed by other means).
std::string memberLabel(AuthBackend& db, int recordType, const uuid::uuid& id) {
    int code = 0;
    // Anything other than RECORD_USER is treated as a group. The check comes before the name
    // lookup so that a removed object gets its own label instead of being loaded.
    bool present = recordType == image::RECORD_USER ? User::exits(db, id, "", code) : Group::exits(db, id, "", code);
    if (!present) return std::string("(removed ") + id.c_str() + ")";
    std::string n = recordType == image::RECORD_USER ? userName(db, id) : groupName(db, id);
    // An object that exists without a name is shown by its id, so the entry does not vanish from
    // the printed line.
    return n.empty() ? id.str() : n;
}

// Under the caller's Exclusive guard: takes `id` out of every group's member
// list (a user) or every policy object's allowed list (a group).
void dropFromLists(AuthBackend& db, int recordType, const uuid::uuid& id) {
    if (recordType == image::RECORD_USER) {
        std::vector<uuid::uuid> groups;
        Group::list(db, groups);
        for (const auto& gid : groups) {
            GroupData g(gid);
            unsigned long position = 280;
            // The record has to be loaded before isMember is asked, since a GroupData made from an
            // id alone does not yet hold the stored member list.
            Group::info(db, g, position);
            // Groups that do not list the user are skipped, so they are not rewritten.
            if (!g.isMember(id)) continue;
            g.remMember(id);
            Group::edit(db, g, position);
        }
        // Users appear in group member lists and groups in policy lists, so a removed user needs
        // no pass over the policy objects.
        return;
    }
    std::vector<uuid::uuid> gpos;
    Gpo::list(db, gpos);
    for (const auto& pid : gpos) {
        GpoData g(pid);
        unsigned long position = 280;
        Gpo::info(db, g, position);
        std::vector<uuid::uuid> allowed;
        g.getAlowed(allowed);
        auto it = std::find(allowed.begin(), allowed.end(), id);
        if (it == allowed.end()) continue;
        allowed.erase(it);
        // The edit is given a fresh object holding the shortened list and nothing else, so the
        // title, default and description just loaded are not part of the change.
        GpoData change(pid);
        change.setAllowed(allowed);
        Gpo::edit(db, change);
    }
}

// Names are printed sorted: the store lists in no meaningful order.
template <typename NameOf>
std::vector<std::pair<std::string, uuid::uuid>> sortedNames(AuthBackend& db, std::vector<uuid::uuid> ids,
                                                           NameOf nameOf) {
    // Takes the ids by value and pairs them with their names, so callers can print the name and
    // still have the id at hand.
    std::vector<std::pair<std::string, uuid::uuid>> rows;
    for (const auto& id : ids) rows.emplace_back(nameOf(db, id), id);
    // Compares names only. Entries with equal names may come out in either order, as std::sort is
    // not stable.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return rows;
}

// Registers the user commands. As the callbacks run after this function has returned, option
// values live in shared pointers that the callbacks copy.
void addUser(CLI::App& app) {
    auto* user = app.add_subcommand("user", "Manage users");
    user->require_subcommand(1);

    auto* add = user->add_subcommand(
        "add", "Add a user. The password is read from the terminal (or one line of stdin with --password-stdin) "
               "and stored as its SHA-512 hex digest, with the user's standard Kerberos keys made from the plain "
               "password, so stock Kerberos clients (kinit, pam_krb5, GSSAPI) log in with the real password. "
               "In a realm where 'ombrel user standard-keys off' is set, only the digest-derived key exists and "
               "stock clients must be given the digest.");
    DbArg addDb;
    addDb.add(add);
    auto name = std::make_shared<std::string>();
    auto first = std::make_shared<std::string>();
    auto last = std::make_shared<std::string>();
    auto mail = std::make_shared<std::string>();
    auto fromStdin = std::make_shared<bool>(false);
    add->add_option("NAME", *name, "Login name")->required();
    add->add_option("--first", *first, "First name");
    add->add_option("--last", *last, "Last name");
    add->add_option("--mail", *mail, "Mail address");
    add->add_flag("--password-stdin", *fromStdin, "Read the password from standard input");
    add->callback([=] {
        checkObjectName("user", *name);
        AuthBackend db = openExisting(*addDb.path);
        int code = 0;
        // A taken name is refused before the password prompt. The lookup goes by name with a
        // default-made id, the reverse of memberLabel, which passes an id and no name.
        if (User::exits(db, uuid::uuid(), *name, code)) throw Failure("user '" + *name + "' already exists");
        std::string password = readSecret("Password for " + *name, *fromStdin, true);
        UserData u(uuid::uuid::generate());
        u.setUserName(*name);
        // Options that were not given leave their fields unset instead of storing empty text; show
        // prints an unset field as blank.
        if (!first->empty()) u.setFirstName(*first);
        if (!last->empty()) u.setLastName(*last);
        if (!mail->empty()) u.setMail(*mail);
        // Kept in a variable so that the choice passed to fill and the message printed at the end
        // cannot disagree.
        const bool standardKeys = UserPassword::standardKeysFor(db, u.id());
        // The login name must already be set in u, because fill gets the realm but no separate
        // name, and standard Kerberos keys are salted with both. This command has no realm option,
        // so the realm comes from the database path.
        UserPassword::fill(u, password, realmOf(*addDb.path, ""), standardKeys);
        // The record is stored once it is complete, password data included, so a failure in an
        // earlier step leaves no half-made user behind.
        User::create(db, &u);
        std::cout << "added user " << *name << " (" << u.id().c_str() << ")"
                  << (standardKeys ? "" : " without standard keys (realm setting)") << std::endl;
    });

    auto* list = user->add_subcommand("list", "List users");
    DbArg listDb;
    listDb.add(list);
    list->callback([=] {
        AuthBackend db = openExisting(*listDb.path);
        std::vector<uuid::uuid> ids;
        User::list(db, ids);
        for (const auto& [n, id] : sortedNames(db, ids, userName)) std::cout << n << std::endl;
    });

    auto* show = user->add_subcommand("show", "Show a user and which kind of Kerberos key it has (never the "
                                              "password hash or a key)");
    DbArg showDb;
    showDb.add(show);
    auto showName = std::make_shared<std::string>();
    show->add_option("NAME", *showName, "Login name or id")->required();
    show->callback([=] {
        AuthBackend db = openExisting(*showDb.path);
        uuid::uuid id = findUser(db, *showName);
        UserData u(id);
        unsigned long position = 280;
        User::info(db, u, position);
        // Takes a pointer to a getter, so the call happens while stderr is silenced. The result is
        // returned by value and the silence ends with the lambda, once per field.
        auto field = [&](auto getter) {
            // A user without this field: show nothing rather than the store's message.
            QuietStderr quiet;
            return (u.*getter)();
        };
        std::cout << "name:     " << u.getUsername() << "\nid:       " << id.c_str()
                  << "\nfirst:    " << field(&UserData::getFirstname) << "\nlast:     " << field(&UserData::getLastname)
                  << "\nmail:     " << field(&UserData::getMail)
                  << "\npassword: " << (field(&UserData::getPwHash).empty() ? "not set" : "set")
                  << "\nkerberos: " << keyDescription(u) << std::endl;
        // Membership is recorded in the groups, not in the user, so finding a user's groups means
        // loading every group and asking it.
        std::vector<uuid::uuid> groups, memberOf;
        Group::list(db, groups);
        for (const auto& g : groups) {
            GroupData gd(g);
            Group::info(db, gd, position);
            if (gd.isMember(id)) memberOf.push_back(g);
        }
        // Each name brings its own leading space; a user in no group gets the heading alone.
        std::cout << "groups:  ";
        for (const auto& [n, gid] : sortedNames(db, memberOf, groupName)) std::cout << " " << n;
        std::cout << std::endl;
    });

    auto* passwd = user->add_subcommand(
        "passwd", "Set a user's password: its digest and, unless the realm setting is off, new standard Kerberos "
                  "keys (a user without them gets them now)");
    DbArg pwDb;
    pwDb.add(passwd);
    auto pwName = std::make_shared<std::string>();
    auto pwStdin = std::make_shared<bool>(false);
    passwd->add_option("NAME", *pwName, "Login name or id")->required();
    passwd->add_flag("--password-stdin", *pwStdin, "Read the password from standard input");
    passwd->callback([=] {
        AuthBackend db = openExisting(*pwDb.path);
        // The user is resolved before the prompt, so a mistyped name fails without asking for a
        // password.
        uuid::uuid id = findUser(db, *pwName);
        std::string password = readSecret("New password for " + *pwName, *pwStdin, true);
        // Works on the id and does its own storing, so no UserData is loaded or edited here. The
        // returned flag tells whether standard keys were made, which the message passes on.
        const bool made = UserPassword::set(db, id, password, realmOf(*pwDb.path, ""));
        std::cout << "password changed for " << *pwName
                  << (made ? " (standard keys made)" : " (no standard keys: realm setting)") << std::endl;
    });

    auto* stdkeys = user->add_subcommand(
        "standard-keys", "Show or set the realm setting for standard Kerberos keys (on by default): with it on, "
                         "'user add', 'user passwd' and kpasswd make keys from the plain password; off, they make "
                         "none and users keep only the digest-derived key");
    DbArg skDb;
    skDb.add(stdkeys);
    auto skValue = std::make_shared<std::string>();
    // VALUE is not required: without it the command changes nothing and just prints the current
    // setting.
    stdkeys->add_option("VALUE", *skValue, "on or off")->check(CLI::IsMember({"on", "off"}));
    stdkeys->callback([=] {
        AuthBackend db = openExisting(*skDb.path);
        if (!skValue->empty()) UserPassword::setStandardKeysDefault(db, *skValue == "on");
        // Asks the store again after a change instead of echoing the argument, so the line shows
        // the setting now in effect. The default-made id stands for no particular user.
        std::cout << "standard keys: " << (UserPassword::standardKeysFor(db, uuid::uuid()) ? "on" : "off")
                  << std::endl;
    });

    auto* edit = user->add_subcommand("edit", "Change a user's first name, last name or mail (\"\" clears one)");
    DbArg editDb;
    editDb.add(edit);
    auto editName = std::make_shared<std::string>();
    // An optional separates three cases: not given (no value, field kept), given as "" (field
    // erased) and given with text (field set). A plain string could not tell the first two apart.
    auto editFirst = std::make_shared<std::optional<std::string>>();
    auto editLast = std::make_shared<std::optional<std::string>>();
    auto editMail = std::make_shared<std::optional<std::string>>();
    edit->add_option("NAME", *editName, "Login name or id")->required();
    edit->add_option_function<std::string>("--first", [editFirst](const std::string& v) { *editFirst = v; }, "First name");
    edit->add_option_function<std::string>("--last", [editLast](const std::string& v) { *editLast = v; }, "Last name");
    edit->add_option_function<std::string>("--mail", [editMail](const std::string& v) { *editMail = v; }, "Mail address");
    edit->callback([=] {
        // Checked before the database is opened, as there would be nothing to change.
        if (!*editFirst && !*editLast && !*editMail) throw UsageError("give --first, --last or --mail");
        AuthBackend db = openExisting(*editDb.path);
        uuid::uuid id = findUser(db, *editName);
        // Erasing and editing are separate store calls; holding the exclusive guard over both
        // keeps others from seeing or changing the user in between.
        AuthBackend::Guard guard(db, AuthBackend::Exclusive);
        // Deliberately not loaded: u collects just the fields being changed, so its count tells
        // whether an edit is needed.
        UserData u(id);
        // Pairs each option with its field name in the store. The same name is used to erase the
        // field and to pick the setter, so the strings here and in the loop must agree.
        const std::pair<const std::optional<std::string>*, const char*> fields[] = {
            {editFirst.get(), "firstname"}, {editLast.get(), "lastname"}, {editMail.get(), "mail"}};
        for (const auto& [value, field] : fields) {
            if (!*value) continue;
            if ((*value)->empty()) {
                // Takes effect in the store at once and leaves u untouched, so a cleared field
                // does not count as one to write.
                db.eraseField(id, field);
                continue;
            }
            // Wrapped in std::string because comparing the two C strings directly would compare
            // their addresses.
            if (std::string(field) == "firstname") u.setFirstName(**value);
            if (std::string(field) == "lastname") u.setLastName(**value);
            if (std::string(field) == "mail") u.setMail(**value);
        }
        unsigned long position = 280;
        // With --first Ann --mail "", the mail is erased above and one field remains to write.
        // With --mail "" alone the count is 0 and the edit is skipped.
        if (u.count() > 0) User::edit(db, u, position);
        std::cout << "changed user " << *editName << std::endl;
    });

    addRemoveCommand(user, "user", "NAME", "Login name or id", findUser, [](AuthBackend& db, const uuid::uuid& id) {
        // One step: no group keeps the id of a user that is gone.
        AuthBackend::Guard guard(db, AuthBackend::Exclusive);
        // Relies on the guard taken just above, as dropFromLists takes none itself. The id leaves
        // the lists before the record goes.
        dropFromLists(db, image::RECORD_USER, id);
        User::remove(db, id);
    });
}

void addGroup(CLI::App& app) {
    auto* group = app.add_subcommand("group", "Manage groups");
    group->require_subcommand(1);

    auto* add = group->add_subcommand("add", "Add a group");
    DbArg addDb;
    addDb.add(add);
    auto name = std::make_shared<std::string>();
    add->add_option("NAME", *name, "Group name")->required();
    add->callback([=] {
        checkObjectName("group", *name);
        AuthBackend db = openExisting(*addDb.path);
        GroupData g(uuid::uuid::generate());
        g.setName(*name);
        Group::create(db, &g);
        std::cout << "added group " << *name << " (" << g.id().c_str() << ")" << std::endl;
    });

    auto* list = group->add_subcommand("list", "List groups");
    DbArg listDb;
    listDb.add(list);
    list->callback([=] {
        AuthBackend db = openExisting(*listDb.path);
        std::vector<uuid::uuid> ids;
        Group::list(db, ids);
        for (const auto& [n, id] : sortedNames(db, ids, groupName)) std::cout << n << std::endl;
    });

    auto* show = group->add_subcommand("show", "Show a group and its members");
    DbArg showDb;
    showDb.add(show);
    auto showName = std::make_shared<std::string>();
    show->add_option("NAME", *showName, "Group name or id")->required();
    show->callback([=] {
        AuthBackend db = openExisting(*showDb.path);
        uuid::uuid id = findGroup(db, *showName);
        GroupData g(id);
        unsigned long position = 280;
        Group::info(db, g, position);
        std::vector<uuid::uuid> members;
        g.getMembers(members);
        std::cout << "name:     " << g.getName() << "\nid:       " << id.c_str() << "\nmembers: ";
        // Member ids whose user no longer exists are printed as removed instead of ending the
        // listing.
        for (const auto& m : members) std::cout << " " << memberLabel(db, image::RECORD_USER, m);
        std::cout << std::endl;
    });

    addRemoveCommand(group, "group", "NAME", "Group name or id", findGroup, [](AuthBackend& db, const uuid::uuid& id) {
        AuthBackend::Guard guard(db, AuthBackend::Exclusive);
        // For a group this cleans the allowed lists of the policy objects. Its members need no
        // change, since the membership is stored in the group record that is about to go.
        dropFromLists(db, image::RECORD_GROUP, id);
        Group::remove(db, id);
    });

    // Builds add-member and remove-member from one body. The variables are declared inside the
    // loop and captured by value, so each command keeps its own arguments and its own value of
    // adding.
    for (bool adding : {true, false}) {
        auto* cmd = group->add_subcommand(adding ? "add-member" : "remove-member",
                                          adding ? "Add a user to a group" : "Remove a user from a group");
        DbArg db;
        db.add(cmd);
        auto gname = std::make_shared<std::string>();
        auto uname = std::make_shared<std::string>();
        cmd->add_option("GROUP", *gname, "Group name or id")->required();
        cmd->add_option("USER", *uname, "Login name or id")->required();
        cmd->callback([=] {
            AuthBackend handle = openExisting(*db.path);
            uuid::uuid gid = findGroup(handle, *gname);
            uuid::uuid uid = findUser(handle, *uname);
            AuthBackend::Guard guard(handle, AuthBackend::Exclusive);  // read, change and write as one step
            GroupData g(gid);
            unsigned long position = 280;
            // Loaded after the guard is taken: a member list read earlier could be out of date,
            // and writing it back would undo another command's change.
            Group::info(handle, g, position);
            if (adding) {
                // Adding a member twice, or removing one who is not there, is reported as a
                // failure and writes nothing. The allow and disallow commands for policy objects
                // accept such repeats quietly.
                if (g.isMember(uid)) throw Failure(*uname + " is already a member of " + *gname);
                g.addMember(uid);
            } else {
                if (!g.isMember(uid)) throw Failure(*uname + " is not a member of " + *gname);
                g.remMember(uid);
            }
            Group::edit(handle, g, position);
            std::cout << (adding ? "added " : "removed ") << *uname << (adding ? " to " : " from ") << *gname
                      << std::endl;
        });
    }
}

void addGpo(CLI::App& app) {
    auto* gpo = app.add_subcommand("gpo", "Inspect and change policy objects (permissions)");
    gpo->require_subcommand(1);
    // Shared by show and by the commands that change a policy object. It loads the record afresh
    // from the id, so after a change it prints what the store now holds.
    auto showGpo = [](AuthBackend& db, const uuid::uuid& id) {
        GpoData g(id);
        unsigned long position = 280;
        Gpo::info(db, g, position);
        std::vector<uuid::uuid> allowed;
        g.getAlowed(allowed);
        std::cout << "name:     " << g.getName() << "\nid:       " << id.c_str() << "\ndefault:  "
                  << (g.getGpoValue() ? "true" : "false") << "\nflipped for members of:";
        // These groups get the opposite of the default: with default false their members get true,
        // and with default true they get false. Being listed therefore does not always mean being
        // granted.
        for (const auto& a : allowed) std::cout << " " << memberLabel(db, image::RECORD_GROUP, a);
        std::cout << "\ndescription: " << g.getDesc() << std::endl;
    };

    auto* list = gpo->add_subcommand("list", "List policy objects with their defaults");
    DbArg listDb;
    listDb.add(list);
    list->callback([=] {
        AuthBackend db = openExisting(*listDb.path);
        std::vector<uuid::uuid> ids;
        Gpo::list(db, ids);
        std::vector<std::pair<std::string, std::string>> rows;
        for (const auto& id : ids) {
            GpoData g(id);
            unsigned long position = 280;
            Gpo::info(db, g, position);
            // The name goes first in the pair so that the sort goes by name, with the id deciding
            // between equal names. The printed order differs: id, default, then name, separated by
            // tabs.
            rows.emplace_back(g.getName(), std::string(id.c_str()) + "\t" + (g.getGpoValue() ? "true" : "false"));
        }
        std::sort(rows.begin(), rows.end());
        for (const auto& [n, rest] : rows) std::cout << rest << "\t" << n << std::endl;
        // The hint goes to stderr, so a script reading stdout sees an empty list and not a line of
        // prose.
        if (rows.empty())
            std::cerr << "no policy objects yet (a database made by 'ombrel init' or 'domain add' has the built-in "
                         "ones; opening a session creates them in older ones)"
                      << std::endl;
    });

    auto* show = gpo->add_subcommand("show", "Show a policy object");
    DbArg showDb;
    showDb.add(show);
    auto showName = std::make_shared<std::string>();
    show->add_option("GPO", *showName, "Title or id")->required();
    show->callback([=] {
        AuthBackend db = openExisting(*showDb.path);
        showGpo(db, findGpo(db, *showName));
    });

    auto* setDefault = gpo->add_subcommand("set-default", "Set a policy object's default value");
    DbArg sdDb;
    sdDb.add(setDefault);
    auto sdName = std::make_shared<std::string>();
    auto sdValue = std::make_shared<std::string>();
    setDefault->add_option("GPO", *sdName, "Title or id")->required();
    // The check admits just these two words, so the comparison with "true" below can treat
    // everything else as false.
    setDefault->add_option("VALUE", *sdValue, "true or false")->required()->check(CLI::IsMember({"true", "false"}));
    setDefault->callback([=] {
        AuthBackend db = openExisting(*sdDb.path);
        uuid::uuid id = findGpo(db, *sdName);
        // Left unloaded on purpose: the edit carries the new default value and not the allowed
        // list, which this command has no reason to touch.
        GpoData g(id);
        g.setGpoValue(*sdValue == "true");
        Gpo::edit(db, g);
        showGpo(db, id);
    });

    // Registers allow and disallow from one body, with each callback holding its own copy of the
    // flag.
    for (bool allow : {true, false}) {
        auto* cmd = gpo->add_subcommand(allow ? "allow" : "disallow",
                                        allow ? "Flip a policy object's value for the members of a group"
                                              : "Stop flipping a policy object's value for a group");
        DbArg db;
        db.add(cmd);
        auto gpoName = std::make_shared<std::string>();
        auto groupArg = std::make_shared<std::string>();
        cmd->add_option("GPO", *gpoName, "Title or id")->required();
        cmd->add_option("GROUP", *groupArg, "Group name or id")->required();
        cmd->callback([=] {
            AuthBackend handle = openExisting(*db.path);
            uuid::uuid id = findGpo(handle, *gpoName);
            uuid::uuid gid = findGroup(handle, *groupArg);
            // The allowed list is replaced as a whole, so reading and writing it must be one step.
            // Otherwise two commands adding different groups at once could each write a list that
            // lacks the other's.
            AuthBackend::Guard guard(handle, AuthBackend::Exclusive);
            GpoData g(id);
            unsigned long position = 280;
            Gpo::info(handle, g, position);
            std::vector<uuid::uuid> allowed;
            g.getAlowed(allowed);
            auto it = std::find(allowed.begin(), allowed.end(), gid);
            // Adds the group only if it is absent, so repeating allow keeps a single entry and one
            // disallow is enough to undo it.
            if (allow && it == allowed.end()) allowed.push_back(gid);
            // Erasing at end() is undefined, hence the test. The push_back above may invalidate
            // the iterator, but then allow is true and this line does not use it.
            if (!allow && it != allowed.end()) allowed.erase(it);
            GpoData change(id);
            change.setAllowed(allowed);
            Gpo::edit(handle, change);
            // The guard is still held here, so the printed state is the one just written.
            showGpo(handle, id);
        });
    }
}

void addSession(CLI::App& app) {
    auto* session = app.add_subcommand("session", "Evaluate a user's session: groups and effective permissions");
    session->require_subcommand(1);
    // The verbs are C strings, so they are compared through std::string. The callback needs just
    // the isCheck flag worked out from them.
    for (const char* verb : {"open", "check"}) {
        auto* cmd = session->add_subcommand(
            verb, std::string(verb) == "open"
                      ? "Build a session for a user and print its groups and permissions"
                      : "Print whether a user has one permission (exit 0 when granted, 1 when not)");
        DbArg db;
        db.add(cmd);
        auto user = std::make_shared<std::string>();
        auto policy = std::make_shared<std::string>();
        cmd->add_option("USER", *user, "Login name or id")->required();
        bool isCheck = std::string(verb) == "check";
        // The second argument exists for check alone; for open, policy stays empty and is not
        // read.
        if (isCheck) cmd->add_option("GPO", *policy, "Policy title or id")->required();
        cmd->callback([=] {
            AuthBackend handle = openExisting(*db.path);
            uuid::uuid uid = findUser(handle, *user);
            // The factory returns a raw pointer that the caller owns. The unique_ptr frees the
            // session on every way out, including the Failure thrown for a denied permission.
            std::unique_ptr<SessionData> s(createSessionData(handle, uuid::uuid(), uid));
            if (isCheck) {
                bool granted = s->checkGPO(findGpo(handle, *policy));
                std::cout << *policy << ": " << (granted ? "granted" : "denied") << std::endl;
                // A denial is printed on stdout first and then thrown as a Failure, which gives
                // the non-zero exit status that the help text promises to scripts.
                if (!granted) throw Failure(*user + " is not granted " + *policy);
                return;
            }
            std::vector<uuid::uuid> members;
            // On a session this yields ids of groups, not users, which is why they are named with
            // groupName below.
            s->getMembers(members);
            std::cout << "user:   " << s->getUsername() << "\ngroups:";
            for (const auto& [n, id] : sortedNames(handle, members, groupName)) std::cout << " " << n;
            std::cout << "\npermissions:" << std::endl;
            std::vector<std::pair<uuid::uuid, bool>> results;
            s->getGPOResults(results);
            // The results hold ids and final values, so each policy object is loaded for its name.
            // They are printed in the order the session returns them, without sorting.
            for (const auto& [id, value] : results) {
                GpoData g(id);
                unsigned long position = 280;
                Gpo::info(handle, g, position);
                std::cout << "  " << (value ? "yes" : "no ") << "  " << g.getName() << std::endl;
            }
        });
    }
}

}  // namespace

// Only attaches the four command trees to the app; their work happens later, in the callback of
// the command the user typed.
void addUserCommands(CLI::App& app) {
    addUser(app);
    addGroup(app);
    addGpo(app);
    addSession(app);
}

}  // namespace ombrel::cli
