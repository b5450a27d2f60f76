#include "AppTestSupport.h"
class Tshortenrequest : public QObject { Q_OBJECT };
SNIPWISE_GUI_TEST_MAIN(Tshortenrequest)
#include "tst_shortenrequest.moc"
