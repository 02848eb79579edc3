// A program built against the installed tree: opens a database, creates a
// user, sets its password (digest and standard Kerberos keys), opens a
// session and checks a permission.
#include <directory/gpo.h>
#include <directory/user.h>
#include <krb5/user_password.h>
#include <session/session.h>
#include <store/backend.h>

#include <cstdio>
#include <memory>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    ombrel::AuthBackend db(0, argv[1], "example.org");
    ombrel::UserData alice(uuid::uuid::generate());
    alice.setUserName("alice");
    ombrel::User::create(db, &alice);
    if (!ombrel::UserPassword::set(db, alice.id(), "a password")) return 1;
    ombrel::LocalSession sessions;
    ombrel::SessionData* s = sessions.addSession(db, uuid::uuid::generate(), alice.id());
    bool canChangePassword = s->checkGPO(uuid::uuid::parse(ombrel::gpo_default[1][0]));
    std::printf("%s can change password: %s\n", s->getUsername(), canChangePassword ? "yes" : "no");
    return canChangePassword ? 0 : 1;
}
