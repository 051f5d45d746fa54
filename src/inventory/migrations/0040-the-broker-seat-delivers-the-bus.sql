-- The broker seat delivers the bus, no longer amqp alone.
update seat
   set delivers = 'vesk-bus'
 where name = 'vesk-broker'
   and delivers = 'amqp';
