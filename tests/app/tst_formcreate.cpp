#include "AppTestSupport.h"
class Tformcreate : public QObject { Q_OBJECT };
SNIPWISE_GUI_TEST_MAIN(Tformcreate)
#include "tst_formcreate.moc"
