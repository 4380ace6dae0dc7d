// An application of the ZEPRIM table components: opens the converted
// sample table "notatki" of a database folder, finds a note by its key,
// reads its memo, changes its title in a transaction and reads it back.
//
//   zeprim_example DATABASE_FOLDER [ID]
//
// Built with nothing but the installed header:
//   c++ $(pkg-config --cflags zeprim) zeprim_example.cpp $(pkg-config --libs zeprim)
#include <zeprimtb.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: zeprim_example DATABASE_FOLDER [ID]\n");
    return 2;
  }
  const std::string id = argc > 2 ? argv[2] : "3";
  try {
    zeprim::TZEPRIMTable notes;
    notes.SetDatabaseName(argv[1]);
    notes.SetTableName("notatki");
    notes.Open();
    std::printf("%u notes\n", notes.RecordCount());

    // A seek on the primary index (field Id): one descent of its tree.
    if (!notes.FindKey({id})) {
      std::fprintf(stderr, "no note %s\n", id.c_str());
      return 1;
    }
    const std::string memo = notes.FieldByName("Tresc").AsString();  // UTF-8
    std::printf("note %s: %s\n", id.c_str(), notes.FieldByName("Tytul").AsString().c_str());
    std::printf("memo: %zu bytes, first line: %s\n", memo.size(),
                memo.substr(0, memo.find('\r')).c_str());

    // A change in a transaction: nobody else sees it before the commit.
    zeprim::TZEPRIMDatabase* db = notes.Database();
    db->StartTransaction();
    try {
      notes.Edit();
      notes.FieldByName("Tytul").SetAsString("Przeczytana – " + id);
      notes.Post();
      db->Commit();
    } catch (...) {
      db->Rollback();
      throw;
    }
    notes.SetIndexName("Tytul");  // the secondary index on the title
    if (!notes.FindKey({"Przeczytana – " + id})) {
      std::fprintf(stderr, "the changed title is not in the index\n");
      return 1;
    }
    std::printf("now: %s (Id %d)\n", notes.FieldByName("Tytul").AsString().c_str(),
                notes.FieldByName("Id").AsInteger());
    notes.Close();
  } catch (const zeprim::EDatabaseError& e) {
    std::fprintf(stderr, "zeprim_example: %s\n", e.what());
    return 1;
  }
  return 0;
}
