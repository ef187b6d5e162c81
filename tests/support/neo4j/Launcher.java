// Starts Neo4j in this JVM with Bolt on a free loopback port and HTTP off,
// prints "BOLT <port>" once it accepts connections, and runs until killed.
//
//   java -cp ... Launcher DATA_DIR [PASSWORD]
//
// With a password (at least 8 characters) the user "neo4j" needs it;
// without one the server runs without authentication. Any failure at start
// exits with status 1: Neo4j's own threads would otherwise keep the JVM up.
import java.nio.file.Path;
import java.time.Duration;
import java.util.Map;

import org.neo4j.configuration.GraphDatabaseInternalSettings;
import org.neo4j.configuration.GraphDatabaseSettings;
import org.neo4j.configuration.connectors.BoltConnector;
import org.neo4j.configuration.connectors.HttpConnector;
import org.neo4j.configuration.helpers.SocketAddress;
import org.neo4j.harness.Neo4j;
import org.neo4j.harness.Neo4jBuilders;

public final class Launcher {
  public static void main(String[] args) {
    try {
      Path data = Path.of(args[0]);
      String password = args.length > 1 ? args[1] : "";
      Neo4j neo4j = Neo4jBuilders.newInProcessBuilder(data)
          .withDisabledServer()
          .withConfig(HttpConnector.enabled, false)
          .withConfig(BoltConnector.enabled, true)
          .withConfig(BoltConnector.listen_address, new SocketAddress("127.0.0.1", 0))
          .withConfig(GraphDatabaseSettings.auth_enabled, !password.isEmpty())
          .withConfig(GraphDatabaseInternalSettings.netty_server_shutdown_quiet_period, 0)
          .withConfig(GraphDatabaseInternalSettings.netty_server_shutdown_timeout, Duration.ofSeconds(1))
          .build();
      if (!password.isEmpty()) {
        neo4j.databaseManagementService().database("system").executeTransactionally(
            "ALTER USER neo4j SET PASSWORD $p CHANGE NOT REQUIRED", Map.of("p", password));
      }
      System.out.println("BOLT " + neo4j.boltURI().getPort());
      System.out.flush();
      Thread.currentThread().join();
    } catch (Throwable error) {
      error.printStackTrace();
      System.exit(1);
    }
  }
}
